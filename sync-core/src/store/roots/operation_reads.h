#pragma once

// One-statement reads over an operation's task and attempt rows and the
// store's clock. Each runs in its caller's transaction and writes nothing;
// finding no row is the connection layer's no-rows failure, which the caller
// takes as absent or as a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace operation_read_sql {
// ?1 root, ?2 operation.
inline constexpr std::string_view payload = "SELECT payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
// ?1 root, ?2 operation, ?3 attempt number.
inline constexpr std::string_view attempt_state =
    "SELECT state FROM operation_attempts\nWHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";
// ?1 root, ?2 operation: single columns of the task row.
inline constexpr std::string_view idempotency_key =
    "SELECT idempotency_key FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view source_event_ids =
    "SELECT source_event_ids FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view generation_priority =
    "SELECT generation,priority FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
// ?1 root, ?2 operation: sets of the task's columns, each read by the
// reader of the record below that carries its name.
inline constexpr std::string_view definition_columns =
    "SELECT intent,executor_family,generation,source_event_ids,affected_identities,expected_revision,preconditions,"
    "payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view intent_family_sources_payload =
    "SELECT intent,executor_family,source_event_ids,payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view intent_payload_sources_key =
    "SELECT intent,payload,source_event_ids,idempotency_key FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view intent_payload_sources =
    "SELECT intent,payload,source_event_ids FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
// ?1 root, ?2 operation: what a remote-apply guard compares, with the
// effect its payload names ('' when none); a task without an expected
// revision fails the read.
inline constexpr std::string_view remote_apply_task_guard =
    "SELECT intent,source_event_ids,preconditions,expected_revision,idempotency_key,"
    "COALESCE(json_extract(payload,'$.payload.Metadata.RemoteApply.effect'),'') FROM operation_tasks"
    " WHERE root_key=?1 AND operation_id=?2";
// ?1 root, ?2 operation, ?3 attempt state: the task when its latest attempt
// is in that state, with that attempt's lease (a NULL lease fails the read).
inline constexpr std::string_view task_with_latest_attempt_in_state =
    "SELECT task.intent,task.executor_family,task.priority,task.expected_revision,attempt.lease_generation,"
    "task.affected_identities FROM operation_tasks AS task JOIN operation_attempts AS attempt"
    " ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id AND attempt.attempt_number="
    "(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE latest.root_key=task.root_key"
    " AND latest.operation_id=task.operation_id) WHERE task.root_key=?1 AND task.operation_id=?2"
    " AND attempt.state=?3";
// ?1 root, ?2 operation: the attempt with the highest number.
inline constexpr std::string_view latest_attempt_lease_start =
    "SELECT attempt_number,state,lease_generation,started_unix_ms FROM operation_attempts"
    " WHERE root_key=?1 AND operation_id=?2 ORDER BY attempt_number DESC LIMIT 1";
inline constexpr std::string_view latest_attempt_state =
    "SELECT attempt_number,state FROM operation_attempts WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY attempt_number DESC LIMIT 1";
inline constexpr std::string_view latest_attempt_lease =
    "SELECT attempt_number,state,lease_generation FROM operation_attempts WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY attempt_number DESC LIMIT 1";
inline constexpr std::string_view latest_attempt_state_by_maximum =
    "SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number="
    "(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE latest.root_key="
    "operation_attempts.root_key AND latest.operation_id=operation_attempts.operation_id)";
// ?1 root, ?2 preservation, ?3 apply, ?4 upload operation: the latest
// attempt state of each (an operation without attempts fails the read), then
// the apply's checkpoint phase and terminal disposition. Always one row.
inline constexpr std::string_view conflict_family_progress =
    "SELECT (SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY attempt_number DESC LIMIT 1),"
    "(SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?3"
    " ORDER BY attempt_number DESC LIMIT 1),"
    "(SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?4"
    " ORDER BY attempt_number DESC LIMIT 1),"
    "(SELECT phase FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?3),"
    "(SELECT terminal_disposition FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?3)";
// ?1 root, ?2 operation, ?3 attempt: the context the platform acknowledged,
// while the checkpoint is still open.
inline constexpr std::string_view acknowledged_apply_context =
    "SELECT prepared_context_json FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2"
    " AND attempt_number=?3 AND phase='platform_acknowledged' AND terminal_disposition IS NULL";
inline constexpr std::string_view lease_parent_facts =
    "SELECT parent_form,parent_local_identity,parent_expected_identity FROM remote_apply_lease_facts"
    " WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";
// ?1 root, ?2 operation, ?3 idempotency key, ?4 attempt, ?5 item, ?6
// revision, ?7 link token, ?8 identity generation, ?9 effect, ?10 expected
// prior presence: the conflict whose original an apply that has not started
// its effect is restoring, when the local file changed again since the
// conflict froze it or a newer remote revision arrived.
inline constexpr std::string_view stale_conflict_apply =
    "SELECT conflict.conflict_id FROM remote_apply_checkpoints AS checkpoint"
    " JOIN conflict_records AS conflict ON conflict.root_key=checkpoint.root_key"
    " AND conflict.apply_operation_id=checkpoint.operation_id"
    " JOIN item_runtime_states AS state ON state.root_key=checkpoint.root_key AND state.item_id=conflict.item_id"
    " WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2 AND checkpoint.idempotency_key=?3"
    " AND checkpoint.attempt_number=?4 AND checkpoint.item_id=?5 AND checkpoint.revision=?6"
    " AND checkpoint.link_token=?7 AND checkpoint.identity_generation=?8 AND checkpoint.effect=?9"
    " AND checkpoint.expected_prior_presence=?10"
    " AND checkpoint.phase IN ('running_lease','cache_committed','handle_inspected')"
    " AND checkpoint.terminal_disposition IS NULL AND conflict.conflict_state='applying_remote_original'"
    " AND state.conflict_state='applying_remote_original' AND state.local_mutation_state<>'clean'"
    " AND (conflict.frozen_local_sequence<>state.local_change_sequence"
    " OR conflict.pending_revision>checkpoint.revision)";
// ?1 root, ?2 operation; the first form takes ?3, at most this many.
inline constexpr std::string_view dependencies =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id LIMIT ?3";
inline constexpr std::string_view all_dependencies =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id";
// ?1 root, ?2 item: the newest unstarted upload of the item's conflict copy
// while its conflict still has an active tail.
inline constexpr std::string_view pending_conflict_copy_upload =
    "SELECT task.operation_id,attempt.attempt_number FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " WHERE task.root_key=?1 AND task.intent='upload_content'"
    " AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS affected WHERE affected.value=?2)"
    " AND EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=task.root_key"
    " AND conflict.item_id=?2 AND conflict.conflict_kind='unique_content'"
    " AND conflict.upload_operation_id=task.operation_id AND conflict.active_tail_generation IS NOT NULL)"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)"
    " AND attempt.state IN ('pending','runnable')"
    " ORDER BY task.created_order DESC,task.operation_id DESC LIMIT 1";
// UTC, "YYYY-MM-DD HH:MM:SS".
inline constexpr std::string_view store_clock = "SELECT strftime('%Y-%m-%d %H:%M:%S','now')";
}  // namespace operation_read_sql

// ---- Records of the reads above, one reader each ----

// `definition_columns`.
struct TaskDefinitionRow {
  std::string intent;
  std::string executor_family;
  std::int64_t generation = 0;
  std::string source_event_ids;     // stored JSON array
  std::string affected_identities;  // stored JSON array
  std::optional<std::int64_t> expected_revision;
  std::string preconditions;  // stored JSON
  std::string payload;        // stored payload document
};
sql::Result<TaskDefinitionRow> read_task_definition_columns(const sql::Row& row);

// `intent_family_sources_payload`.
struct TaskSummaryRow {
  std::string intent;
  std::string executor_family;
  std::string source_event_ids;
  std::string payload;
};
sql::Result<TaskSummaryRow> read_task_summary_columns(const sql::Row& row);

// `intent_payload_sources`: a task's intent word, its stored payload
// document and the JSON array of the journal events it was planned from.
struct TaskIntentPayloadRow {
  std::string intent;
  std::string payload;
  std::string source_event_ids;
};
sql::Result<TaskIntentPayloadRow> map_task_intent_payload_row(const sql::Row& row);

// `intent_payload_sources_key`: the same with the idempotency key.
struct TaskIdempotencyRow {
  std::string intent;
  std::string payload;
  std::string source_event_ids;
  std::string idempotency_key;
};
sql::Result<TaskIdempotencyRow> map_task_idempotency_row(const sql::Row& row);

// `generation_priority`.
struct TaskGenerationPriorityRow {
  std::int64_t generation = 0;
  std::string priority;
};
sql::Result<TaskGenerationPriorityRow> read_task_generation_priority(const sql::Row& row);

// `remote_apply_task_guard`.
struct RemoteApplyTaskGuardRow {
  std::string intent;
  std::string source_event_ids;
  std::string preconditions;
  std::int64_t expected_revision = 0;
  std::string idempotency_key;
  std::string effect;  // '' when the payload names none
};
sql::Result<RemoteApplyTaskGuardRow> read_remote_apply_task_guard(const sql::Row& row);

// `task_with_latest_attempt_in_state`.
struct TaskWithLatestAttemptRow {
  std::string intent;
  std::string executor_family;
  std::string priority;
  std::optional<std::int64_t> expected_revision;
  std::int64_t lease_generation = 0;
  std::string affected_identities;
};
sql::Result<TaskWithLatestAttemptRow> read_task_with_latest_attempt(const sql::Row& row);

// `latest_attempt_lease_start`: the newest attempt with its lease and start.
struct LeasedAttemptRow {
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::int64_t> started_unix_ms;
};
sql::Result<LeasedAttemptRow> read_leased_attempt_columns(const sql::Row& row);

// `latest_attempt_state`.
struct LatestAttemptStateRow {
  std::int64_t attempt_number = 0;
  std::string state;
};
sql::Result<LatestAttemptStateRow> read_latest_attempt_state(const sql::Row& row);

// `latest_attempt_lease`: its number, state word and lease generation (none
// when never leased).
struct LatestAttemptLeaseRow {
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::int64_t> lease_generation;
};
sql::Result<LatestAttemptLeaseRow> map_latest_attempt_lease_row(const sql::Row& row);

// `conflict_family_progress`.
struct ConflictFamilyProgressRow {
  std::string preservation_state;
  std::string apply_state;
  std::string upload_state;
  std::optional<std::string> apply_phase;
  std::optional<std::string> apply_terminal_disposition;
};
sql::Result<ConflictFamilyProgressRow> read_conflict_family_progress(const sql::Row& row);

// `lease_parent_facts`.
struct LeaseParentFactsRow {
  std::string parent_form;
  std::optional<sql::Bytes> parent_local_identity;
  std::optional<sql::Bytes> parent_expected_identity;
};
sql::Result<LeaseParentFactsRow> read_lease_parent_facts(const sql::Row& row);

// Column 0 as text: the single-text reads above and the dependency lists.
sql::Result<std::string> read_first_text(const sql::Row& row);
// Column 0 as optional text: `acknowledged_apply_context`.
sql::Result<std::optional<std::string>> read_first_optional_text(const sql::Row& row);

// The task's stored payload document, as text.
sql::Result<std::string> load_operation_payload(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id);

// The operation's prerequisites in byte order, at most `limit`; a caller that
// must refuse an overlong list asks for one more than it accepts.
sql::Result<std::vector<std::string>> list_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id, std::int64_t limit);

// Every prerequisite of the operation, in byte order.
sql::Result<std::vector<std::string>> list_all_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id);

struct PendingUploadAttempt {
  std::string operation_id;
  std::int64_t attempt_number = 0;

  friend bool operator==(const PendingUploadAttempt&, const PendingUploadAttempt&) = default;
};
sql::Result<PendingUploadAttempt> read_pending_upload_attempt(const sql::Row& row);

// The unstarted upload of the item's conflict copy that a delete of its file
// must seal; absent (the no-rows failure) when there is none.
sql::Result<PendingUploadAttempt> find_pending_conflict_copy_upload(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id);

// The database's current UTC time in the store's date-time form.
sql::Result<std::string> read_store_clock(sql::Connection& conn);

}  // namespace velmora::core
