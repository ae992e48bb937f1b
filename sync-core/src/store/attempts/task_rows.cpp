#include "store/attempts/task_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view task_intent_payload_sql =
    "SELECT intent,payload,source_event_ids FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view task_idempotency_sql =
    "SELECT intent,payload,source_event_ids,idempotency_key FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view latest_attempt_sql =
    "SELECT attempt_number,state,lease_generation FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1";
constexpr std::string_view local_object_state_sql =
    "SELECT platform_identity_generation,current_placement,current_size,local_change_sequence,linked_item_id,"
    "lifecycle,dirty_state,last_event_id,kind FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

constexpr std::string_view task_executor_payload_sql =
    "SELECT intent,executor_family,payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view task_latest_attempt_sql =
    "SELECT task.intent,task.executor_family,task.priority,task.expected_revision,attempt.lease_generation,"
    "task.affected_identities FROM operation_tasks AS task JOIN operation_attempts AS attempt "
    "ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id) "
    "WHERE task.root_key=?1 AND task.operation_id=?2 AND attempt.state=?3";
constexpr std::string_view task_remote_apply_sql =
    "SELECT intent,source_event_ids,preconditions,expected_revision,idempotency_key,"
    "COALESCE(json_extract(payload,'$.payload.Metadata.RemoteApply.effect'),'') FROM operation_tasks "
    "WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view conflict_family_state_sql =
    "SELECT (SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1),"
    "(SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?3 ORDER BY attempt_number DESC LIMIT 1),"
    "(SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?4 ORDER BY attempt_number DESC LIMIT 1),"
    "(SELECT phase FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?3),"
    "(SELECT terminal_disposition FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?3)";

sql::Result<TaskIdempotencyRow> map_task_idempotency_row(const sql::Row& row) {
  TaskIdempotencyRow r;
  return sql::RowColumns(row)(r.intent)(r.payload)(r.source_event_ids)(r.idempotency_key).finish(std::move(r));
}

}  // namespace

sql::Result<TaskIntentPayloadRow> map_task_intent_payload_row(const sql::Row& row) {
  TaskIntentPayloadRow r;
  return sql::RowColumns(row)(r.intent)(r.payload)(r.source_event_ids).finish(std::move(r));
}

sql::Result<TaskIntentPayloadRow> read_task_intent_payload_row(sql::Connection& conn, std::string_view root_key,
                                                               std::string_view operation_id) {
  return conn.query_single_row(task_intent_payload_sql, {root_key, operation_id}, map_task_intent_payload_row,
                               sql::Caching::uncached);
}

sql::Result<TaskIdempotencyRow> read_task_idempotency_row(sql::Connection& conn, std::string_view root_key,
                                                          std::string_view operation_id) {
  return conn.query_single_row(task_idempotency_sql, {root_key, operation_id}, map_task_idempotency_row,
                               sql::Caching::uncached);
}

sql::Result<LatestAttemptLeaseRow> map_latest_attempt_lease_row(const sql::Row& row) {
  LatestAttemptLeaseRow r;
  return sql::RowColumns(row)(r.attempt_number)(r.state)(r.lease_generation).finish(std::move(r));
}

sql::Result<LatestAttemptLeaseRow> read_latest_attempt_lease_row(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id) {
  return conn.query_single_row(latest_attempt_sql, {root_key, operation_id}, map_latest_attempt_lease_row,
                               sql::Caching::uncached);
}

sql::Result<TaskExecutorPayloadRow> map_task_executor_payload_row(const sql::Row& row) {
  TaskExecutorPayloadRow r;
  return sql::RowColumns(row)(r.intent)(r.executor_family)(r.payload).finish(std::move(r));
}

sql::Result<TaskExecutorPayloadRow> read_task_executor_payload_row(sql::Connection& conn, std::string_view root_key,
                                                                   std::string_view operation_id) {
  return conn.query_single_row(task_executor_payload_sql, {root_key, operation_id}, map_task_executor_payload_row,
                               sql::Caching::uncached);
}

sql::Result<TaskLatestAttemptRow> map_task_latest_attempt_row(const sql::Row& row) {
  TaskLatestAttemptRow r;
  return sql::RowColumns(row)(r.intent)(r.executor_family)(r.priority)(r.expected_revision)(r.lease_generation)(
             r.affected_identities)
      .finish(std::move(r));
}

sql::Result<TaskLatestAttemptRow> read_task_latest_attempt_row(sql::Connection& conn, std::string_view root_key,
                                                               std::string_view operation_id,
                                                               std::string_view attempt_state) {
  return conn.query_single_row(task_latest_attempt_sql, {root_key, operation_id, attempt_state},
                               map_task_latest_attempt_row, sql::Caching::uncached);
}

sql::Result<TaskRemoteApplyRow> map_task_remote_apply_row(const sql::Row& row) {
  TaskRemoteApplyRow r;
  return sql::RowColumns(row)(r.intent)(r.source_event_ids)(r.preconditions)(r.expected_revision)(r.idempotency_key)(
             r.remote_apply_effect)
      .finish(std::move(r));
}

sql::Result<TaskRemoteApplyRow> read_task_remote_apply_row(sql::Connection& conn, std::string_view root_key,
                                                           std::string_view operation_id) {
  return conn.query_single_row(task_remote_apply_sql, {root_key, operation_id}, map_task_remote_apply_row,
                               sql::Caching::uncached);
}

sql::Result<ConflictFamilyStateRow> map_conflict_family_state_row(const sql::Row& row) {
  ConflictFamilyStateRow r;
  return sql::RowColumns(row)(r.preserve_state)(r.apply_state)(r.upload_state)(r.apply_phase)(
             r.apply_terminal_disposition)
      .finish(std::move(r));
}

sql::Result<ConflictFamilyStateRow> read_conflict_family_state_row(sql::Connection& conn, std::string_view root_key,
                                                                   const ConflictFamilyOperations& family) {
  return conn.query_single_row(conflict_family_state_sql, {root_key, family.preserve, family.apply, family.upload},
                               map_conflict_family_state_row, sql::Caching::uncached);
}

sql::Result<LocalObjectStateRow> map_local_object_state_row(const sql::Row& row) {
  LocalObjectStateRow r;
  return sql::RowColumns(row)(r.platform_identity_generation)(r.current_placement)(r.current_size)(
             r.local_change_sequence)(r.linked_item_id)(r.lifecycle)(r.dirty_state)(r.last_event_id)(r.kind)
      .finish(std::move(r));
}

sql::Result<LocalObjectStateRow> read_local_object_state_row(sql::Connection& conn, std::string_view root_key,
                                                             std::span<const std::uint8_t> local_object_id) {
  return conn.query_single_row(local_object_state_sql, {root_key, local_object_id}, map_local_object_state_row,
                               sql::Caching::uncached);
}

}  // namespace velmora::core
