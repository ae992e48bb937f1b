#include "store/roots/echo_source_lookups.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view bind_state_sql =
    "SELECT state FROM local_replacement_bind_obligations WHERE root_key=?1 AND file_update_operation_id=?2";

constexpr std::string_view plan_base_echo_source_sql =
    "SELECT t.operation_id, t.source_event_ids, e.sequence FROM mutation_echo_expectations e"
    " JOIN local_objects o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id"
    " JOIN local_observation_journal j ON j.root_key=e.root_key AND j.local_object_id=e.local_object_id"
    "  AND j.sequence=e.sequence"
    " JOIN operation_tasks t ON t.root_key=e.root_key AND t.operation_id=j.planned_operation_id"
    " WHERE e.root_key=?1 AND e.operation_id=?2 AND e.sequence=o.local_change_sequence"
    " AND e.expected_placement=o.current_placement AND e.expected_revision=o.base_remote_revision"
    " AND o.base_content_version=json_extract(t.payload, '$.payload.LocalMutationPlanV1.base.content_version')"
    " AND o.base_fingerprint=json_extract(t.payload, '$.payload.LocalMutationPlanV1.base.fingerprint')"
    " AND j.observed_usn=o.observed_usn AND j.observed_journal_id=o.journal_id"
    " AND j.observed_size=o.current_size AND j.observed_modified_100ns=o.current_modified_100ns";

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
