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
