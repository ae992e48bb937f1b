#include "store/placeholders/ready_resident_binds.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// The mutation that settles the echo is the hand-off's when there is one.
constexpr std::string_view ready_binds_sql =
    "SELECT task.operation_id, task.created_order FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    "  AND attempt.attempt_number=(SELECT max(attempt_number) FROM operation_attempts"
    "   WHERE root_key=task.root_key AND operation_id=task.operation_id)"
    " JOIN operation_dependencies AS dependency ON dependency.root_key=task.root_key"
    "  AND dependency.operation_id=task.operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=dependency.root_key"
    "  AND echo.operation_id=dependency.depends_on_operation_id"
    " LEFT JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    "  AND handoff.source_operation_id=echo.operation_id"
    " WHERE task.root_key=?1 AND task.intent='create_placeholder'"
    " AND CASE WHEN json_valid(task.payload) THEN json_extract(task.payload,"
    "  '$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode') IS 'BindExistingResident'"
    "  ELSE 0 END"
    " AND attempt.state IN ('runnable', 'waiting_retry')"
    " AND (attempt.not_before_unix_ms IS NULL OR attempt.not_before_unix_ms<=?2)"
    " AND (SELECT count(*) FROM operation_dependencies AS other WHERE other.root_key=task.root_key"
    "  AND other.operation_id=task.operation_id)=1"
    " AND echo.expected_mutation_kind IN ('file_create', 'folder_create') AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision=task.expected_revision"
    " AND (SELECT mutation.state='succeeded' AND mutation.failure_category IS NULL FROM operation_attempts AS mutation"
    "  WHERE mutation.root_key=echo.root_key"
    "  AND mutation.operation_id=coalesce(handoff.mutation_operation_id, echo.operation_id)"
    "  ORDER BY mutation.attempt_number DESC LIMIT 1)"
    " AND (?3 IS NULL OR task.created_order>?3 OR (task.created_order=?3 AND task.operation_id>?4))"
    " ORDER BY task.created_order, task.operation_id LIMIT ?5";

std::unexpected<StoreError> unusable(std::string detail) {
  StoreError e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

}  // namespace

std::expected<std::vector<ReadyResidentBind>, StoreError> list_ready_bind_existing_resident_tasks(
    StateStore& store, const RootKey& root_key, std::uint64_t dispatch_value, std::int64_t now_unix_ms,
    const std::optional<ResidentBindCursor>& cursor, std::size_t limit) {
  if (limit == 0 || limit > max_ready_resident_binds || now_unix_ms < 0 || dispatch_value == 0)
    return unusable("resident bind listing arguments");
  std::optional<std::int64_t> after_order;
  std::string_view after_operation;
  if (cursor) {
    after_order = cursor->created_order;
    after_operation = cursor->operation_id;
  }
  struct Row {
    std::string operation_id;
    std::int64_t created_order = 0;
  };
  auto rows = store.connection().query_rows(
      ready_binds_sql,
      {root_key.view(), now_unix_ms, after_order, after_operation, static_cast<std::int64_t>(limit)},
      [](const sql::Row& row) {
        Row r;
        return sql::RowColumns(row)(r.operation_id)(r.created_order).finish(std::move(r));
      });
  if (!rows) return unusable("resident bind listing: " + rows.error().describe());
  std::vector<ReadyResidentBind> ready;
  ready.reserve(rows->size());
  for (Row& row : *rows) {
    if (row.created_order < 0 || !is_bounded_identifier(row.operation_id))
      return unusable("resident bind task with a broken order or id");
    ready.push_back(ReadyResidentBind{std::move(row.operation_id), row.created_order, dispatch_value});
  }
  return ready;
}

}  // namespace velmora::core
