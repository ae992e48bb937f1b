#include "store/operation_store/journal_reconciled_completion.h"

#include "store/operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view handoff_source_sql =
    "SELECT source_operation_id FROM mutation_echo_handoffs WHERE root_key=?1 AND mutation_operation_id=?2";
constexpr std::string_view complete_waiting_attempt_sql =
    "UPDATE operation_attempts SET state='succeeded',failure_category=NULL,finished_unix_ms=?3 "
    "WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND ((state='blocked' AND failure_category='reconcile_mutation') "
    "OR (attempt_number=0 AND state IN ('pending','runnable') AND lease_generation IS NULL "
    "AND started_unix_ms IS NULL AND finished_unix_ms IS NULL AND retry_count=0 AND checkpoint_revision=0))";
constexpr std::string_view settle_planned_events_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND planned_operation_id=?2 "
    "AND status IN ('planned','suppressed')";

}  // namespace

std::expected<void, StoreError> complete_reconciled_mutation(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             std::int64_t completion_value) {
  if (completion_value < 0) return journal_refusal(journal_invalid_operation, "negative completion value");
  auto& conn = store.connection();
  auto source = sql::optional_row(conn.query_single_row(
      handoff_source_sql, {root_key.view(), operation_id.view()}, [](const sql::Row& r) { return r.text(0); },
      sql::Caching::uncached));
  if (!source) return journal_failure(stage_read, source.error());
  auto completed = conn.execute(complete_waiting_attempt_sql,
                                {root_key.view(), operation_id.view(), completion_value}, sql::Caching::uncached);
  if (!completed) return journal_failure(stage_write_attempt, completed.error());
  if (*completed != 1) return journal_refusal(journal_invalid_transition, "no attempt waits for reconciliation");
  const std::string planner = source->value_or(operation_id.text());
  auto settled = conn.execute(settle_planned_events_sql, {root_key.view(), planner}, sql::Caching::uncached);
  if (!settled) return journal_failure(stage_write_attempt, settled.error());
  return {};
}

}  // namespace velmora::core
