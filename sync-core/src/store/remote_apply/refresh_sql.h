#pragma once

// Statement pieces the refresh operations share, over the aliases "task"
// (operation_tasks) and "attempt" (operation_attempts).

#include "store/db/sql_text.h"

namespace velmora::core {

// A "refresh_resident_content" transfer task whose payload effect is
// 'RefreshResident' and which names exactly one item. A payload that is not
// JSON is no refresh.
inline constexpr sql::ConstText refresh_task_shape =
    " task.intent='refresh_resident_content' AND task.executor_family='transfer'"
    " AND CASE WHEN json_valid(task.payload)"
    " THEN json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect') END IS 'RefreshResident'"
    " AND json_valid(task.affected_identities) AND json_array_length(task.affected_identities)=1";

// The latest attempt of the task's operation.
inline constexpr sql::ConstText latest_attempt_of_task =
    " attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)";

// The first attempt, parked by the download-traffic block before it ever
// started: no lease, no times, no retry, no checkpoint.
inline constexpr sql::ConstText parked_first_attempt =
    " attempt.state='blocked' AND attempt.attempt_number=0"
    " AND attempt.failure_category='download_traffic_blocked' AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL"
    " AND attempt.not_before_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS parked WHERE parked.root_key=attempt.root_key"
    " AND parked.operation_id=attempt.operation_id)";

// A refresh attempt that may still be dispatched.
inline constexpr sql::ConstText refresh_attempt_open =
    " (attempt.state IN ('pending','runnable','waiting_retry') OR (" + parked_first_attempt + "))";

// The admission's item (alias "state") is still where the admission found
// it: its pending content at ?4 with fingerprint ?5 and no version yet, a
// clean present resident file at link generation ?6, its tree row of size ?7
// in a writable scope, its link under token ?8, and the root's authority at
// ?9. ?1 root, ?3 item.
inline constexpr sql::ConstText admitted_refresh_item =
    " state.root_key=?1 AND state.item_id=?3 AND state.pending_revision=?4"
    " AND state.pending_remote_action='content' AND state.pending_content_version IS NULL"
    " AND state.pending_content_fingerprint=?5 AND state.remote_lifecycle='active'"
    " AND state.placeholder_presence='present' AND state.content_presence IN ('partially_resident','resident')"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none'"
    " AND state.platform_identity_generation=?6"
    " AND EXISTS(SELECT 1 FROM sync_tree_items AS tree"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " WHERE tree.root_key=state.root_key AND tree.item_id=state.item_id AND tree.scope_id=state.scope_id"
    " AND tree.kind='file' AND tree.tombstone=0 AND tree.revision=?4 AND tree.size=?7 AND tree.content_hash=?5"
    " AND scope.role<>'reader')"
    " AND EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=state.root_key"
    " AND link.item_id=state.item_id AND link.scope_id=state.scope_id AND link.link_state='present'"
    " AND link.link_token=?8 AND link.identity_generation=?6)"
    " AND EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1 AND active_authority_generation=?9)";

// The admission's operation (?2) is the item's refresh task at revision ?4.
inline constexpr sql::ConstText admitted_refresh_task =
    " task.root_key=?1 AND task.operation_id=?2 AND" + refresh_task_shape +
    " AND task.expected_revision=?4 AND json_extract(task.affected_identities,'$[0]')=?3";

}  // namespace velmora::core
