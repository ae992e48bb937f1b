#include "store/reservations/unadmitted_placeholder_task.h"

#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {
namespace {

constexpr sql::ConstText task_columns =
    "SELECT task.plan_order, task.task_id, task.causes, task.affected, task.preconditions,"
    " task.expected_revision, task.intent, task.idempotency_key, task.payload, task.guards, plan.generation FROM ";
constexpr sql::ConstText unadmitted_placeholder =
    " AS task JOIN task_plans AS plan ON plan.root_key=task.root_key"
    " JOIN sync_tree_items AS item ON item.root_key=task.root_key AND json_valid(task.affected)"
    " AND json_array_length(task.affected)=1 AND item.item_id=json_extract(task.affected,'$[0]')"
    " WHERE task.root_key=?1 AND task.task_id=?2 AND task.intent='create_placeholder'"
    " AND task.expected_revision IS NOT NULL AND item.tombstone=0 AND item.revision=task.expected_revision"
    " AND json_valid(task.payload)"
    " AND COALESCE(json_extract(task.payload,'$.CreatePlaceholder.materialization_mode'),'CreateIfMissing')"
    " IN ('CreateIfMissing','BindExistingResident')"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS admitted WHERE admitted.root_key=task.root_key"
    " AND admitted.operation_id=task.task_id)";
constexpr auto tasks_text = task_columns + "tasks" + unadmitted_placeholder;
constexpr auto final_tasks_text = task_columns + "final_plan_tasks" + unadmitted_placeholder;
constexpr std::string_view task_sql = tasks_text;
constexpr std::string_view final_task_sql = final_tasks_text;

struct Row {
  PlanTaskRow task;
  std::int64_t generation = 0;
};

sql::Result<Row> read_row(const sql::Row& row) {
  auto task = read_plan_task_row(row);
  if (!task) return std::unexpected(std::move(task.error()));
  auto generation = row.i64(10);
  if (!generation) return std::unexpected(std::move(generation.error()));
  return Row{std::move(*task), *generation};
}

}  // namespace

std::expected<std::optional<CurrentPlanTask>, StoreError> load_current_plan_tasks(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  std::string_view task_id) {
  auto table = plan_task_table(store, root_key);
  if (!table) return std::unexpected(std::move(table.error()));
  const std::string_view sql = *table == "final_plan_tasks" ? final_task_sql : task_sql;
  auto row = sql::optional_row(store.connection().query_single_row(sql, {root_key.view(), task_id}, &read_row));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "plan task"));
  if (!*row) return std::nullopt;
  if ((*row)->generation < 0) return broken_stored_data("negative plan generation");
  auto task = decode_plan_task_columns((*row)->task.columns);
  if (!task) return broken_stored_data("plan task " + std::string(task_id) + ": " + std::string(word(task.error())));
  return CurrentPlanTask{std::move(*task), (*row)->task.plan_order, static_cast<std::uint64_t>((*row)->generation)};
}

}  // namespace velmora::core
