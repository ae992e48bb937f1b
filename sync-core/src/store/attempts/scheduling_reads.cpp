#include "store/attempts/scheduling_reads.h"

#include <utility>

#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText latest_of_task =
    "attempt.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=task.root_key AND newest.operation_id=task.operation_id)";

constexpr sql::ConstText user_uploads =
    "FROM operation_tasks AS task JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key "
    "AND attempt.operation_id=task.operation_id WHERE task.root_key=?1 AND task.intent='upload_content' "
    "AND task.executor_family='transfer' AND task.priority='p3_user_mutation' AND ";

// ?1 root key: some dependency's latest attempt is in a state other than
// `state_word`.
constexpr sql::ConstText dependency_not_in =
    "NOT EXISTS(SELECT 1 FROM operation_dependencies AS dependency JOIN operation_attempts AS blocker "
    "ON blocker.root_key=dependency.root_key AND blocker.operation_id=dependency.depends_on_operation_id "
    "AND blocker.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=blocker.root_key AND newest.operation_id=blocker.operation_id) "
    "WHERE dependency.root_key=task.root_key AND dependency.operation_id=task.operation_id AND blocker.state";

// ?2 cursor or NULL, ?3 limit, ?4 now, ?5 include undated.
constexpr auto ready_uploads_sql =
    "SELECT task.operation_id " + user_uploads + latest_of_task +
    " AND ((attempt.state='runnable' AND attempt.lease_generation IS NULL) "
    "OR (attempt.state='waiting_retry' AND attempt.not_before_unix_ms<=?4) "
    "OR (attempt.state='waiting_retry' AND attempt.not_before_unix_ms IS NULL AND ?5=1)) "
    "AND " + dependency_not_in + "<>'succeeded') "
    "AND (?2 IS NULL OR task.operation_id>?2) ORDER BY task.operation_id LIMIT ?3";

constexpr auto earliest_upload_sql =
    "SELECT MIN(attempt.not_before_unix_ms) " + user_uploads + latest_of_task +
    " AND attempt.state='waiting_retry' AND attempt.failure_category='retryable' "
    "AND attempt.not_before_unix_ms IS NOT NULL "
    "AND " + dependency_not_in + " NOT IN ('succeeded','terminal_failed','cancelled'))";

// ?2 after. The hand-off's mutation waits after a retryable failure.
constexpr sql::ConstText handoff_targets =
    "SELECT MIN(target_attempt.not_before_unix_ms) FROM mutation_echo_handoffs AS handoff "
    "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key "
    "AND target_attempt.operation_id=handoff.mutation_operation_id "
    "AND target_attempt.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=handoff.root_key AND newest.operation_id=handoff.mutation_operation_id) ";
constexpr sql::ConstText waiting_target =
    "target_attempt.state='waiting_retry' AND target_attempt.failure_category='retryable' "
    "AND target_attempt.not_before_unix_ms>?2";

constexpr auto earliest_handoff_sql = handoff_targets + "WHERE handoff.root_key=?1 AND " + waiting_target;

// The hand-off of a succeeded local plan whose echo still waits wholly under
// the active authority, to a user mutation.
constexpr sql::ConstText planned_handoffs =
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=handoff.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN operation_tasks AS source_task ON source_task.root_key=handoff.root_key "
    "AND source_task.operation_id=handoff.source_operation_id "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=handoff.root_key "
    "AND source_attempt.operation_id=handoff.source_operation_id "
    "AND source_attempt.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=handoff.root_key AND newest.operation_id=handoff.source_operation_id) "
    "JOIN operation_tasks AS target_task ON target_task.root_key=handoff.root_key "
    "AND target_task.operation_id=handoff.mutation_operation_id "
    "WHERE handoff.root_key=?1 AND echo.response_state='pending' AND echo.scan_state='pending' "
    "AND echo.echo_state='pending' AND source_task.intent='reconcile_local_observation' "
    "AND source_task.executor_family='metadata' "
    "AND json_type(source_task.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "AND source_attempt.state='succeeded' AND target_task.executor_family='mutation' "
    "AND target_task.priority='p3_user_mutation' AND ";
constexpr sql::ConstText plan_field = "json_extract(source_task.payload,'$.payload.LocalMutationPlanV1.";

constexpr auto earliest_namespace_handoff_sql =
    handoff_targets + planned_handoffs + "echo.expected_mutation_kind IN ('rename','move') AND " + plan_field +
    "draft_intent')='namespace' AND target_task.intent IN ('rename_remote_item','move_remote_item') AND " +
    waiting_target;

// ?3 include linked deletes.
constexpr auto earliest_materialization_sql =
    handoff_targets + planned_handoffs +
    "((echo.expected_mutation_kind IN ('rename','move') AND " + plan_field + "draft_intent')='namespace' "
    "AND target_task.intent IN ('rename_remote_item','move_remote_item')) "
    "OR (echo.expected_mutation_kind='folder_create' AND " + plan_field + "draft_intent')='create_folder' "
    "AND target_task.intent='create_remote_folder') "
    "OR (?3=1 AND echo.expected_mutation_kind='delete' AND echo.expected_item_kind IN ('file','folder') "
    "AND " + plan_field + "draft_intent')='delete' AND " + plan_field + "object_kind') IN ('file','folder') "
    "AND " + plan_field + "lane.kind')='linked' AND target_task.intent='delete_remote_item')) AND " +
    waiting_target;

std::expected<std::optional<std::int64_t>, DispatchFailure> earliest(StateStore& store, std::string_view statement,
                                                                     sql::Params params) {
  auto row = store.connection().query_single_row(
      statement, params, [](const sql::Row& r) { return r.opt_i64(0); }, sql::Caching::uncached);
  if (!row) return std::unexpected(DispatchFailure::store);
  return *row;
}

}  // namespace

std::expected<std::vector<std::string>, DispatchFailure> list_ready_upload_operations(StateStore& store,
                                                                                     const RootKey& root_key,
                                                                                     const ReadyUploadQuery& query) {
  if (query.limit < 1 || query.limit > 8 || query.now_unix_ms < 0) {
    return std::unexpected(DispatchFailure::invalid_input);
  }
  std::optional<std::string_view> after;
  if (query.after) after = query.after->view();
  auto rows = store.connection().query_rows(
      ready_uploads_sql.view(), {root_key.view(), after, query.limit, query.now_unix_ms, query.include_undated},
      [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
  if (!rows) return std::unexpected(DispatchFailure::store);
  return std::move(*rows);
}

std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_upload_retry_time(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return std::unexpected(DispatchFailure::invalid_input);
  return earliest(store, earliest_upload_sql.view(), {root_key.view()});
}

std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_handoff_retry_time(StateStore& store,
                                                                                        const RootKey& root_key,
                                                                                        std::int64_t after_unix_ms) {
  if (after_unix_ms < 0) return std::unexpected(DispatchFailure::invalid_input);
  return earliest(store, earliest_handoff_sql.view(), {root_key.view(), after_unix_ms});
}

std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_namespace_handoff_retry_time(
    StateStore& store, const RootKey& root_key, std::int64_t after_unix_ms) {
  if (after_unix_ms < 0) return std::unexpected(DispatchFailure::invalid_input);
  return earliest(store, earliest_namespace_handoff_sql.view(), {root_key.view(), after_unix_ms});
}

std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_materialization_retry_time(
    StateStore& store, const RootKey& root_key, std::int64_t after_unix_ms, bool include_linked_deletes) {
  if (after_unix_ms < 0) return std::unexpected(DispatchFailure::invalid_input);
  return earliest(store, earliest_materialization_sql.view(),
                  {root_key.view(), after_unix_ms, include_linked_deletes});
}

}  // namespace velmora::core
