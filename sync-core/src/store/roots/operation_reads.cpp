#include "store/roots/operation_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<std::string> read_first_text(const sql::Row& row) { return row.text(0); }

sql::Result<std::optional<std::string>> read_first_optional_text(const sql::Row& row) { return row.opt_text(0); }

sql::Result<TaskDefinitionRow> read_task_definition_columns(const sql::Row& row) {
  TaskDefinitionRow r;
  return sql::RowColumns(row)(r.intent)(r.executor_family)(r.generation)(r.source_event_ids)(r.affected_identities)(
             r.expected_revision)(r.preconditions)(r.payload)
      .finish(std::move(r));
}

sql::Result<TaskSummaryRow> read_task_summary_columns(const sql::Row& row) {
  TaskSummaryRow r;
  return sql::RowColumns(row)(r.intent)(r.executor_family)(r.source_event_ids)(r.payload).finish(std::move(r));
}

sql::Result<TaskIntentPayloadRow> map_task_intent_payload_row(const sql::Row& row) {
  TaskIntentPayloadRow r;
  return sql::RowColumns(row)(r.intent)(r.payload)(r.source_event_ids).finish(std::move(r));
}

sql::Result<TaskIdempotencyRow> map_task_idempotency_row(const sql::Row& row) {
  TaskIdempotencyRow r;
  return sql::RowColumns(row)(r.intent)(r.payload)(r.source_event_ids)(r.idempotency_key).finish(std::move(r));
}

sql::Result<TaskGenerationPriorityRow> read_task_generation_priority(const sql::Row& row) {
  TaskGenerationPriorityRow r;
  return sql::RowColumns(row)(r.generation)(r.priority).finish(std::move(r));
}

sql::Result<RemoteApplyTaskGuardRow> read_remote_apply_task_guard(const sql::Row& row) {
  RemoteApplyTaskGuardRow r;
  return sql::RowColumns(row)(r.intent)(r.source_event_ids)(r.preconditions)(r.expected_revision)(r.idempotency_key)(
             r.effect)
      .finish(std::move(r));
}

sql::Result<TaskWithLatestAttemptRow> read_task_with_latest_attempt(const sql::Row& row) {
  TaskWithLatestAttemptRow r;
  return sql::RowColumns(row)(r.intent)(r.executor_family)(r.priority)(r.expected_revision)(r.lease_generation)(
             r.affected_identities)
      .finish(std::move(r));
}

sql::Result<LeasedAttemptRow> read_leased_attempt_columns(const sql::Row& row) {
  LeasedAttemptRow r;
  return sql::RowColumns(row)(r.attempt_number)(r.state)(r.lease_generation)(r.started_unix_ms).finish(std::move(r));
}

sql::Result<LatestAttemptStateRow> read_latest_attempt_state(const sql::Row& row) {
  LatestAttemptStateRow r;
  return sql::RowColumns(row)(r.attempt_number)(r.state).finish(std::move(r));
}

sql::Result<LatestAttemptLeaseRow> map_latest_attempt_lease_row(const sql::Row& row) {
  LatestAttemptLeaseRow r;
  return sql::RowColumns(row)(r.attempt_number)(r.state)(r.lease_generation).finish(std::move(r));
}

sql::Result<ConflictFamilyProgressRow> read_conflict_family_progress(const sql::Row& row) {
  ConflictFamilyProgressRow r;
  return sql::RowColumns(row)(r.preservation_state)(r.apply_state)(r.upload_state)(r.apply_phase)(
             r.apply_terminal_disposition)
      .finish(std::move(r));
}

sql::Result<LeaseParentFactsRow> read_lease_parent_facts(const sql::Row& row) {
  LeaseParentFactsRow r;
  return sql::RowColumns(row)(r.parent_form)(r.parent_local_identity)(r.parent_expected_identity)
      .finish(std::move(r));
}

sql::Result<std::string> load_operation_payload(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id) {
  return conn.query_single_row(operation_read_sql::payload, {root_key.view(), operation_id}, &read_first_text);
}

sql::Result<std::vector<std::string>> list_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id, std::int64_t limit) {
  return conn.query_rows(operation_read_sql::dependencies, {root_key.view(), operation_id, limit}, &read_first_text);
}

sql::Result<std::vector<std::string>> list_all_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id) {
  return conn.query_rows(operation_read_sql::all_dependencies, {root_key.view(), operation_id}, &read_first_text);
}

sql::Result<std::string> read_store_clock(sql::Connection& conn) {
  return conn.query_single_row(operation_read_sql::store_clock, {}, &read_first_text);
}

sql::Result<PendingUploadAttempt> read_pending_upload_attempt(const sql::Row& row) {
  PendingUploadAttempt r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number).finish(std::move(r));
}

sql::Result<PendingUploadAttempt> find_pending_conflict_copy_upload(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id) {
  return conn.query_single_row(operation_read_sql::pending_conflict_copy_upload, {root_key.view(), item_id},
                               &read_pending_upload_attempt);
}

}  // namespace velmora::core
