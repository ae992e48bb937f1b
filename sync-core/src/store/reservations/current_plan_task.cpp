#include "store/reservations/current_plan_task.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {
namespace {

constexpr std::string_view plan_kind_sql = "SELECT plan_kind FROM task_plans WHERE root_key=?1";
constexpr std::string_view bounded_final_projection = "bounded_final_projection";

constexpr sql::ConstText task_columns =
    "SELECT task.plan_order, task.task_id, task.causes, task.affected, task.preconditions,"
    " task.expected_revision, task.intent, task.idempotency_key, task.payload, task.guards FROM ";
// ?3 NULL: no cursor, every task qualifies.
constexpr sql::ConstText after_cursor =
    " AS task JOIN task_plans AS plan ON plan.root_key=task.root_key"
    " WHERE task.root_key=?1 AND plan.generation=?2"
    " AND (?3 IS NULL OR task.plan_order>?3 OR (task.plan_order=?3 AND task.task_id>?4))"
    " ORDER BY task.plan_order, task.task_id LIMIT 1";
constexpr auto tasks_text = task_columns + "tasks" + after_cursor;
constexpr auto final_tasks_text = task_columns + "final_plan_tasks" + after_cursor;
constexpr std::string_view next_task_sql = tasks_text;
constexpr std::string_view next_final_task_sql = final_tasks_text;

}  // namespace

sql::Result<PlanTaskRow> read_plan_task_row(const sql::Row& row) {
  PlanTaskRow r;
  auto& c = r.columns;
  return sql::RowColumns(row)(r.plan_order)(c.task_id)(c.causes)(c.affected)(c.preconditions)(c.expected_revision)(
             c.intent)(c.idempotency_key)(c.payload)(c.guards)
      .finish(std::move(r));
}

std::expected<std::string_view, StoreError> plan_task_table(StateStore& store, const RootKey& root_key) {
  auto kind = sql::optional_row(store.connection().query_single_row(
      plan_kind_sql, {root_key.view()}, [](const sql::Row& row) { return row.text(0); }));
  if (!kind) return std::unexpected(store_row_failure(StoreOperation::load, kind.error(), "task plan header"));
  if (*kind && **kind == bounded_final_projection) return std::string_view("final_plan_tasks");
  return std::string_view("tasks");
}

std::expected<std::optional<CurrentPlanTask>, StoreError> read_current_plan_task(
    StateStore& store, const RootKey& root_key, std::uint64_t generation, const std::optional<PlanTaskCursor>& cursor) {
  if (!sql::fits_integer(generation)) return refuse_input("plan generation out of range");
  auto table = plan_task_table(store, root_key);
  if (!table) return std::unexpected(std::move(table.error()));
  const std::string_view sql = *table == "final_plan_tasks" ? next_final_task_sql : next_task_sql;

  const bool walking = cursor && !cursor->finished;
  std::optional<std::int64_t> after_order;
  std::string_view after_task;
  if (walking) {
    after_order = cursor->plan_order;
    after_task = cursor->task_id;
  }
  auto row = sql::optional_row(store.connection().query_single_row(
      sql, {root_key.view(), generation, after_order, after_task}, &read_plan_task_row));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "plan task"));
  if (!*row) return std::nullopt;

  auto task = decode_plan_task_columns((*row)->columns);
  if (!task)
    return broken_stored_data("plan task " + (*row)->columns.task_id + ": " + std::string(word(task.error())));
  return CurrentPlanTask{std::move(*task), (*row)->plan_order, generation};
}

}  // namespace velmora::core
