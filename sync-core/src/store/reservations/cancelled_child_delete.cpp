#include "store/reservations/cancelled_child_delete.h"

#include "store/db/statement_outcome.h"

namespace velmora::core {

namespace {

constexpr std::string_view cancelled_child_delete_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS plan"
    " JOIN operation_dependencies AS dependency ON dependency.root_key=plan.root_key"
    " AND dependency.operation_id=plan.operation_id"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=plan.root_key"
    " AND dependency.depends_on_operation_id IN (handoff.source_operation_id,handoff.mutation_operation_id)"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key"
    " AND echo.operation_id=handoff.source_operation_id"
    " WHERE plan.root_key=?1 AND plan.operation_id=?2 AND plan.intent='reconcile_local_observation'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=?3"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?4"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=?5"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.local_object_id')=json(?6)"
    " AND echo.local_object_id=?7 AND echo.expected_mutation_kind IN ('file_create','folder_create')"
    " AND echo.authority_generation=?4 AND handoff.authority_generation=?4 AND echo.expected_item_id IS NULL"
    " AND echo.expected_parent_item_id=?8 AND echo.expected_placement=?9 AND echo.response_state='responded'"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>=0"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS target WHERE target.root_key=handoff.root_key"
    " AND target.operation_id=handoff.mutation_operation_id AND target.state='succeeded'"
    " AND target.lease_generation IS NOT NULL)"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS cancelled WHERE cancelled.root_key=plan.root_key"
    " AND cancelled.operation_id=plan.operation_id AND cancelled.attempt_number=0 AND cancelled.state='cancelled'"
    " AND cancelled.failure_category='directory_delete_cancelled' AND cancelled.lease_generation IS NULL"
    " AND cancelled.started_unix_ms IS NULL AND cancelled.finished_unix_ms IS NULL AND cancelled.retry_count=0"
    " AND cancelled.checkpoint_revision=0)"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS cancellation WHERE cancellation.root_key=plan.root_key"
    " AND cancellation.operation_id=?10)"
    " AND EXISTS(SELECT 1 FROM root_authority_generations AS generation WHERE generation.root_key=plan.root_key"
    " AND generation.authority_generation=?4))";

}  // namespace

std::expected<bool, StoreError> cancelled_child_delete_proven(sql::Connection& conn, const RootKey& root_key,
                                                              const CancelledChildDelete& c) {
  auto found = migration_row_result(conn.query_i64(
      cancelled_child_delete_sql,
      {root_key.view(), c.source_operation_id, c.terminal_sequence, c.authority_generation, c.created_item_id,
       c.local_object_id_json, c.local_object_id.bytes(), c.created_parent_item_id, c.placement,
       c.cancellation_operation_id},
      sql::Caching::uncached));
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

}  // namespace velmora::core
