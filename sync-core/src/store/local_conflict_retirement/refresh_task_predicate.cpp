#include "store/local_conflict_retirement/refresh_task_predicate.h"

namespace velmora::core {

namespace {

// `@` stands for the caller's alias.
constexpr std::string_view predicate_template =
    "(@.intent='refresh_resident_content' AND @.executor_family='transfer'"
    " AND json_extract(@.payload,'$.payload.Metadata.RemoteApply.effect')='RefreshResident'"
    " AND json_valid(@.affected_identities) AND json_array_length(@.affected_identities)=1"
    " AND EXISTS(SELECT 1 FROM item_runtime_states AS refresh_state"
    " JOIN platform_item_links AS refresh_link ON refresh_link.root_key=refresh_state.root_key"
    " AND refresh_link.item_id=refresh_state.item_id"
    " JOIN sync_tree_items AS refresh_tree ON refresh_tree.root_key=refresh_state.root_key"
    " AND refresh_tree.item_id=refresh_state.item_id"
    " JOIN sync_scopes AS refresh_scope ON refresh_scope.root_key=refresh_tree.root_key"
    " AND refresh_scope.scope_id=refresh_tree.scope_id"
    " JOIN root_authority_state AS refresh_authority ON refresh_authority.root_key=refresh_state.root_key"
    " WHERE refresh_state.root_key=@.root_key"
    " AND refresh_state.item_id=json_extract(@.affected_identities,'$[0]')"
    " AND refresh_state.pending_revision=@.expected_revision AND refresh_state.pending_remote_action='content'"
    " AND (refresh_state.pending_content_version IS NULL OR refresh_state.pending_content_version>0)"
    " AND refresh_state.pending_content_fingerprint=refresh_tree.content_hash"
    " AND refresh_state.remote_lifecycle='active' AND refresh_state.placeholder_presence='present'"
    " AND refresh_state.content_presence IN ('partially_resident','resident')"
    " AND refresh_state.local_mutation_state='clean' AND refresh_state.conflict_state='none'"
    " AND refresh_state.platform_identity_generation=refresh_link.identity_generation"
    " AND refresh_tree.kind='file' AND refresh_tree.tombstone=0 AND refresh_tree.revision=@.expected_revision"
    " AND refresh_tree.size IS NOT NULL AND refresh_tree.content_hash IS NOT NULL"
    " AND refresh_scope.role<>'reader' AND refresh_link.link_state='present'"
    " AND refresh_authority.active_authority_generation>0)"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS refresh_attempt"
    " WHERE refresh_attempt.root_key=@.root_key AND refresh_attempt.operation_id=@.operation_id"
    " AND refresh_attempt.attempt_number=(SELECT MAX(refresh_latest.attempt_number)"
    " FROM operation_attempts AS refresh_latest WHERE refresh_latest.root_key=@.root_key"
    " AND refresh_latest.operation_id=@.operation_id)"
    " AND refresh_attempt.failure_category='download_traffic_blocked'"
    " AND ((refresh_attempt.attempt_number=0 AND refresh_attempt.state IN ('blocked','runnable')"
    " AND refresh_attempt.lease_generation IS NULL AND refresh_attempt.started_unix_ms IS NULL"
    " AND refresh_attempt.finished_unix_ms IS NULL AND refresh_attempt.not_before_unix_ms IS NULL"
    " AND refresh_attempt.retry_count=0 AND refresh_attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS refresh_checkpoint"
    " WHERE refresh_checkpoint.root_key=@.root_key AND refresh_checkpoint.operation_id=@.operation_id))"
    " OR (refresh_attempt.attempt_number>0 AND refresh_attempt.lease_generation>0"
    " AND refresh_attempt.started_unix_ms IS NOT NULL AND refresh_attempt.state IN ('running','waiting_retry')"
    " AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS refresh_checkpoint"
    " WHERE refresh_checkpoint.root_key=@.root_key AND refresh_checkpoint.operation_id=@.operation_id"
    " AND refresh_checkpoint.attempt_number=refresh_attempt.attempt_number"
    " AND refresh_checkpoint.effect='refresh_resident' AND refresh_checkpoint.terminal_disposition IS NULL"
    " AND ((refresh_attempt.state='waiting_retry' AND refresh_attempt.not_before_unix_ms>=0"
    " AND refresh_attempt.retry_count IN (0,1,2)"
    " AND refresh_checkpoint.phase IN ('running_lease','cache_committed'))"
    " OR (refresh_attempt.state='waiting_retry' AND refresh_attempt.not_before_unix_ms IS NULL"
    " AND refresh_attempt.retry_count>=1 AND refresh_checkpoint.phase<>'writer_committed')"
    " OR (refresh_attempt.state='running' AND refresh_checkpoint.phase<>'writer_committed')))))))";

}  // namespace

std::string refresh_resident_task_predicate_sql(std::string_view alias) {
  std::string out;
  out.reserve(predicate_template.size() + 32 * alias.size());
  for (char c : predicate_template) {
    if (c == '@') out += alias;
    else out += c;
  }
  return out;
}

}  // namespace velmora::core
