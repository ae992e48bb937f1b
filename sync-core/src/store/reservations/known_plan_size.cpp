#include "store/reservations/known_plan_size.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model/operation/plan_task.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/record_rows_second.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {
namespace {

constexpr std::string_view task_intents_sql =
    "SELECT intent,COUNT(*) FROM tasks WHERE root_key=?1 GROUP BY intent";
constexpr std::string_view final_task_intents_sql =
    "SELECT intent,COUNT(*) FROM final_plan_tasks WHERE root_key=?1 GROUP BY intent";

struct IntentCount {
  std::string intent;
  std::uint64_t count = 0;
};

sql::Result<IntentCount> read_intent_count(const sql::Row& row) {
  IntentCount c;
  return sql::RowColumns(row)(c.intent)(c.count).finish(std::move(c));
}

std::unexpected<StoreError> broken_plan(std::string detail) {
  StoreError e = StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

// The plan's rows, every one of an intent a plan writes.
std::expected<std::uint64_t, StoreError> count_plan_tasks(StateStore& store, const RootKey& root_key) {
  auto table = plan_task_table(store, root_key);
  if (!table) {
    StoreError e = std::move(table.error());
    if (e.is_database()) e.database.operation = StoreOperation::write;
    return std::unexpected(std::move(e));
  }
  const std::string_view sql = *table == "final_plan_tasks" ? final_task_intents_sql : task_intents_sql;
  auto counts = store.connection().query_rows(sql, {root_key.view()}, &read_intent_count);
  if (!counts) return std::unexpected(store_db_failure(StoreOperation::write, counts.error()));
  std::uint64_t total = 0;
  for (const IntentCount& c : *counts) {
    if (!plan_task_intent_from_word(c.intent)) return broken_plan("plan task of unknown intent " + c.intent);
    if (c.count > std::numeric_limits<std::uint64_t>::max() - total) return broken_plan("plan task count overflows");
    total += c.count;
  }
  return total;
}

}  // namespace

std::expected<KnownPlanSize, StoreError> load_known_plan_size(StateStore& store, const RootKey& root_key) {
  auto header = load_known_plan_size_row(store.connection(), root_key);
  if (!header) return std::unexpected(store_db_failure(StoreOperation::write, header.error()));
  auto total = count_plan_tasks(store, root_key);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != header->task_count) return broken_plan("plan task count differs from its rows");
  if (!sql::fits_integer(header->generation) || !sql::fits_integer(header->task_count))
    return broken_plan("plan size out of range");
  return KnownPlanSize{static_cast<std::int64_t>(header->generation), static_cast<std::int64_t>(header->task_count)};
}

}  // namespace velmora::core
