#include "store/reservations/cancellation_page_proofs.h"

#include <utility>

#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"

namespace velmora::core {

namespace {

// Attempt 0 of ?2, never run: no lease, never started, no retry, checkpoint 0.
constexpr sql::ConstText never_ran =
    " AND attempt.attempt_number=0 AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL"
    " AND attempt.retry_count=0 AND attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=attempt.root_key"
    " AND other.operation_id=attempt.operation_id AND other.attempt_number<>0)";

constexpr auto attempt_recorded_text =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt"
    " WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.state='succeeded'"
    " AND attempt.finished_unix_ms=0" +
    never_ran +
    " AND EXISTS(SELECT 1 FROM root_authority_generations AS generation WHERE generation.root_key=?1"
    " AND generation.authority_generation=?3))";
constexpr std::string_view attempt_recorded_sql = attempt_recorded_text;

// `#-1` names the last child, and none at all for an empty list, so a page
// without children is never taken for one that ends a pass.
constexpr std::string_view predecessor_closed_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS pred"
    " WHERE pred.root_key=?1 AND pred.operation_id=?2 AND pred.intent='reconcile_local_observation'"
    " AND json_extract(pred.payload,'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')=?3"
    " AND json_extract(pred.payload,'$.payload.DirectoryDeleteCancellationV1.parent_sequence')=?4"
    " AND json_extract(pred.payload,'$.payload.DirectoryDeleteCancellationV1.authority_generation')=?5"
    " AND json_extract(pred.payload,'$.payload.DirectoryDeleteCancellationV1.children[#-1].source_operation_id')"
    " IS NOT NULL"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS next WHERE next.root_key=?1"
    " AND next.intent='reconcile_local_observation'"
    " AND json_extract(next.payload,'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')=?3"
    " AND json_extract(next.payload,'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id')="
    "json_extract(pred.payload,'$.payload.DirectoryDeleteCancellationV1.children[#-1].source_operation_id')"
    " AND ((json_type(pred.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id') IS NULL"
    " AND json_type(next.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id') IS NULL)"
    " OR json_extract(next.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')="
    "json_extract(pred.payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id'))))";

// Cancelled by the folder delete before it ever ran.
constexpr sql::ConstText cancelled_unrun =
    " AND attempt.state='cancelled' AND attempt.failure_category='directory_delete_cancelled'"
    " AND attempt.finished_unix_ms IS NULL";

constexpr auto handoff_recorded_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key"
    " AND echo.operation_id=handoff.source_operation_id"
    " JOIN operation_attempts AS source ON source.root_key=handoff.root_key"
    " AND source.operation_id=handoff.source_operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=handoff.root_key"
    " AND attempt.operation_id=handoff.mutation_operation_id"
    " WHERE handoff.root_key=?1 AND handoff.source_operation_id=?2 AND handoff.mutation_operation_id=?3"
    " AND handoff.authority_generation=?4 AND echo.authority_generation=?4"
    " AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL"
    " AND source.attempt_number=0 AND source.state='succeeded' AND source.lease_generation IS NULL"
    " AND source.started_unix_ms IS NULL AND source.finished_unix_ms=0" +
    cancelled_unrun + never_ran + ")";
constexpr std::string_view handoff_recorded_sql = handoff_recorded_text;

constexpr auto plan_untouched_text =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS plan"
    " JOIN operation_attempts AS attempt ON attempt.root_key=plan.root_key AND attempt.operation_id=plan.operation_id"
    " WHERE plan.root_key=?1 AND plan.operation_id=?2 AND plan.intent='reconcile_local_observation'"
    " AND json_type(plan.payload,'$.payload.LocalMutationPlanV1')='object'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?3"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=?4" +
    cancelled_unrun + never_ran +
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1"
    " AND receipt.operation_id=?2)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=?1"
    " AND checkpoint.operation_id=?2)"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS journal WHERE journal.root_key=?1"
    " AND journal.planned_operation_id=?2 AND journal.status<>'settled'))";
constexpr std::string_view plan_untouched_sql = plan_untouched_text;

std::expected<bool, StoreError> ask(sql::Connection& conn, std::string_view statement, sql::Params params) {
  auto answer = migration_row_result(conn.query_i64(statement, params, sql::Caching::uncached));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return *answer != 0;
}

}  // namespace

std::expected<bool, StoreError> cancellation_attempt_recorded(sql::Connection& conn, const RootKey& root_key,
                                                              std::string_view operation_id,
                                                              std::int64_t authority_generation) {
  return ask(conn, attempt_recorded_sql, {root_key.view(), operation_id, authority_generation});
}

std::expected<bool, StoreError> cancellation_scan_predecessor_closed(sql::Connection& conn, const RootKey& root_key,
                                                                     const CancellationScanPredecessor& p) {
  return ask(conn, predecessor_closed_sql,
             {root_key.view(), p.predecessor_operation_id, p.parent_source_operation_id, p.parent_sequence,
              p.authority_generation});
}

std::expected<bool, StoreError> cancelled_child_handoff_recorded(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view source_operation_id,
                                                                 std::string_view mutation_operation_id,
                                                                 std::int64_t authority_generation) {
  return ask(conn, handoff_recorded_sql,
             {root_key.view(), source_operation_id, mutation_operation_id, authority_generation});
}

std::expected<bool, StoreError> cancelled_child_plan_untouched(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view source_operation_id,
                                                               std::int64_t authority_generation,
                                                               std::int64_t terminal_sequence) {
  return ask(conn, plan_untouched_sql, {root_key.view(), source_operation_id, authority_generation, terminal_sequence});
}

}  // namespace velmora::core
