#include "store/reservations/plan_task_rows.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/operation_tasks/statement_wrappers.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {

namespace {

constexpr std::string_view task_in_tasks_sql =
    "SELECT task_id,causes,affected,preconditions,expected_revision,intent,idempotency_key,payload,guards "
    "FROM tasks WHERE root_key=?1 AND task_id=?2";
constexpr std::string_view task_in_final_sql =
    "SELECT task_id,causes,affected,preconditions,expected_revision,intent,idempotency_key,payload,guards "
    "FROM final_plan_tasks WHERE root_key=?1 AND task_id=?2";

constexpr std::string_view insert_into_tasks_sql =
    "INSERT INTO tasks(root_key,task_id,causes,affected,preconditions,expected_revision,intent,idempotency_key,"
    "payload,guards,plan_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr std::string_view insert_into_bootstrap_sql =
    "INSERT INTO bootstrap_tasks(root_key,task_id,causes,affected,preconditions,expected_revision,intent,"
    "idempotency_key,payload,guards,plan_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr std::string_view insert_into_final_sql =
    "INSERT INTO final_plan_tasks(root_key,task_id,causes,affected,preconditions,expected_revision,intent,"
    "idempotency_key,payload,guards,plan_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

constexpr std::string_view count_task_sql =
    "UPDATE task_plans SET task_count=task_count+1,task_count_known=1 WHERE root_key=?1 AND generation=?2";

sql::Result<PlanTaskColumns> map_plan_task_columns(const sql::Row& row) {
  PlanTaskColumns c;
  return sql::RowColumns(row)(c.task_id)(c.causes)(c.affected)(c.preconditions)(c.expected_revision)(c.intent)(
             c.idempotency_key)(c.payload)(c.guards)
      .finish(std::move(c));
}

}  // namespace

std::expected<PlanTaskTable, StoreError> current_plan_task_table(StateStore& store, const RootKey& root_key) {
  auto table = plan_task_table(store, root_key);
  if (!table) return std::unexpected(std::move(table.error()));
  return *table == "final_plan_tasks" ? PlanTaskTable::final_plan_tasks : PlanTaskTable::tasks;
}

sql::Result<std::optional<PlanTaskColumns>> read_plan_task_columns(StateStore& store, const RootKey& root_key,
                                                                   PlanTaskTable table, std::string_view task_id) {
  const std::string_view statement = table == PlanTaskTable::final_plan_tasks ? task_in_final_sql : task_in_tasks_sql;
  return sql::optional_row(store.connection().query_single_row(statement, {root_key.view(), task_id},
                                                               map_plan_task_columns, sql::Caching::uncached));
}

namespace {

std::optional<std::string_view> insert_statement_for(std::string_view table) {
  if (table == "tasks") return insert_into_tasks_sql;
  if (table == "bootstrap_tasks") return insert_into_bootstrap_sql;
  if (table == "final_plan_tasks") return insert_into_final_sql;
  return std::nullopt;
}

sql::Result<std::int64_t> insert_plan_task_columns(sql::Connection& conn, std::string_view statement,
                                                   const RootKey& root_key, const PlanTaskColumns& c,
                                                   std::int64_t plan_order) {
  return conn.execute(statement,
                      {root_key.view(), c.task_id, c.causes, c.affected, c.preconditions, c.expected_revision,
                       c.intent, c.idempotency_key, c.payload, c.guards, plan_order},
                      sql::Caching::uncached);
}

}  // namespace

std::expected<void, StoreError> insert_plan_task(StateStore& store, std::string_view table, const RootKey& root_key,
                                                 const PlanTaskRecord& task, std::int64_t plan_order) {
  auto columns = encode_plan_task_columns(task);
  if (!columns) {
    StoreError refused = StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data);
    refused.detail = "planned task does not validate";
    return std::unexpected(std::move(refused));
  }
  auto statement = insert_statement_for(table);
  if (!statement) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite));
  auto inserted = insert_plan_task_columns(store.connection(), *statement, root_key, *columns, plan_order);
  if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
  return {};
}

std::expected<void, PlanTaskAppendFailure> append_plan_task(StateStore& store, const RootKey& root_key,
                                                            PlanTaskTable table, const PlanTaskRecord& task,
                                                            std::int64_t generation, bool count_exactly_one) {
  auto columns = encode_plan_task_columns(task);
  if (!columns) return std::unexpected(PlanTaskAppendFailure::invalid_task);
  auto& conn = store.connection();
  auto order = next_plan_order(conn, root_key, table);
  if (!order || *order < 0) return std::unexpected(PlanTaskAppendFailure::plan_order);
  const std::string_view statement =
      table == PlanTaskTable::final_plan_tasks ? insert_into_final_sql : insert_into_tasks_sql;
  auto inserted = insert_plan_task_columns(conn, statement, root_key, *columns, *order);
  if (!inserted || *inserted != 1) return std::unexpected(PlanTaskAppendFailure::insert);
  auto counted = conn.execute(count_task_sql, {root_key.view(), generation}, sql::Caching::uncached);
  if (!counted || (count_exactly_one && *counted != 1)) return std::unexpected(PlanTaskAppendFailure::count);
  return {};
}

}  // namespace velmora::core
