#include "store/attempts/task_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view local_object_state_sql =
    "SELECT platform_identity_generation,current_placement,current_size,local_change_sequence,linked_item_id,"
    "lifecycle,dirty_state,last_event_id,kind FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

constexpr std::string_view task_executor_payload_sql =
    "SELECT intent,executor_family,payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

}  // namespace

sql::Result<TaskIntentPayloadRow> read_task_intent_payload_row(sql::Connection& conn, std::string_view root_key,
                                                               std::string_view operation_id) {
  return conn.query_single_row(operation_read_sql::intent_payload_sources, {root_key, operation_id},
                               map_task_intent_payload_row, sql::Caching::uncached);
}

sql::Result<TaskIdempotencyRow> read_task_idempotency_row(sql::Connection& conn, std::string_view root_key,
                                                          std::string_view operation_id) {
  return conn.query_single_row(operation_read_sql::intent_payload_sources_key, {root_key, operation_id},
                               map_task_idempotency_row, sql::Caching::uncached);
}

sql::Result<LatestAttemptLeaseRow> read_latest_attempt_lease_row(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id) {
  return conn.query_single_row(operation_read_sql::latest_attempt_lease, {root_key, operation_id},
                               map_latest_attempt_lease_row, sql::Caching::uncached);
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

sql::Result<TaskLatestAttemptRow> read_task_latest_attempt_row(sql::Connection& conn, std::string_view root_key,
                                                               std::string_view operation_id,
                                                               std::string_view attempt_state) {
  return conn.query_single_row(operation_read_sql::task_with_latest_attempt_in_state,
                               {root_key, operation_id, attempt_state}, read_task_with_latest_attempt, sql::Caching::uncached);
}

sql::Result<TaskRemoteApplyRow> read_task_remote_apply_row(sql::Connection& conn, std::string_view root_key,
                                                           std::string_view operation_id) {
  return conn.query_single_row(operation_read_sql::remote_apply_task_guard, {root_key, operation_id},
                               read_remote_apply_task_guard,
                               sql::Caching::uncached);
}

sql::Result<ConflictFamilyStateRow> read_conflict_family_state_row(sql::Connection& conn, std::string_view root_key,
                                                                   const ConflictFamilyOperations& family) {
  return conn.query_single_row(operation_read_sql::conflict_family_progress,
                               {root_key, family.preserve, family.apply, family.upload}, read_conflict_family_progress, sql::Caching::uncached);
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
