#include "store/roots/echo_source_lookups.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view bind_state_sql =
    "SELECT state FROM local_replacement_bind_obligations WHERE root_key=?1 AND file_update_operation_id=?2";

constexpr std::string_view plan_base_echo_source_sql = echo_read_sql::load_echo_source_plan;

}  // namespace

sql::Result<EchoSourcePlan> read_echo_source_plan(const sql::Row& row) {
  EchoSourcePlan r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.sequence).finish(std::move(r));
}

std::expected<std::optional<std::string>, StoreError> load_bind_obligation_state(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      std::string_view operation_id) {
  auto state = sql::optional_row(store.connection().query_single_row(
      bind_state_sql, {root_key.view(), operation_id}, [](const sql::Row& row) { return row.text(0); }));
  if (!state) return std::unexpected(store_db_failure(StoreOperation::load, state.error()));
  return std::move(*state);
}

std::expected<std::optional<EchoSourcePlan>, StoreError> load_echo_source_plan(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   std::string_view operation_id) {
  auto plan = sql::optional_row(store.connection().query_single_row(
      plan_base_echo_source_sql, {root_key.view(), operation_id}, read_echo_source_plan));
  if (!plan) return std::unexpected(store_db_failure(StoreOperation::load, plan.error()));
  return std::move(*plan);
}

}  // namespace velmora::core
