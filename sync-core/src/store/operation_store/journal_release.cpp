#include "store/operation_store/journal_release.h"

#include <string>
#include <utility>

#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_task.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/echo/echo_lookups.h"
#include "store/reservations/conflict_upload_hold.h"

namespace velmora::core {
namespace {

constexpr std::string_view latest_placeholder_task_sql =
    "SELECT t.operation_id FROM operation_tasks t WHERE t.root_key=?1 AND t.intent='create_placeholder' "
    "AND CASE WHEN json_valid(t.payload) "
    "THEN json_type(t.payload,'$.payload.PlaceholderMaterialization') IS 'object' ELSE 0 END "
    "AND CASE WHEN json_valid(t.affected_identities) "
    "THEN json_type(t.affected_identities) IS 'array' AND json_array_length(t.affected_identities)=1 "
    "AND json_extract(t.affected_identities,'$[0]') IS ?2 ELSE 0 END "
    "ORDER BY t.created_order DESC LIMIT 1";

// The latest attempt is the one with the highest number; only it carries the
// operation's state, so older attempts are never touched. Neither the finish
// time nor the retry count changes: a cancelled runner's later writes are
// refused by its lease fence.
constexpr sql::ConstText cancel_latest_head =
    "UPDATE operation_attempts SET state='cancelled',failure_category=?3,not_before_unix_ms=NULL "
    "WHERE root_key=?1 AND state IN ('pending','runnable','running','waiting_retry','blocked') "
    "AND attempt_number=(SELECT MAX(l.attempt_number) FROM operation_attempts l "
    "WHERE l.root_key=operation_attempts.root_key AND l.operation_id=operation_attempts.operation_id) ";

constexpr sql::ConstText materialization_mode =
    "COALESCE(json_extract(t.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder."
    "materialization_mode'),json_extract(t.payload,'$.payload.Metadata.CreatePlaceholder.materialization_mode'))";

constexpr auto cancel_placeholder_hydration_text =
    cancel_latest_head +
    sql::ConstText("AND operation_id IN (SELECT t.operation_id FROM operation_tasks t "
                   "WHERE t.root_key=?1 AND t.intent IN ('create_placeholder','hydrate_range') "
                   "AND CASE WHEN json_valid(t.affected_identities) "
                   "THEN json_type(t.affected_identities) IS 'array' AND json_array_length(t.affected_identities)=1 "
                   "AND json_extract(t.affected_identities,'$[0]') IS ?2 ELSE 0 END "
                   "AND NOT (CASE WHEN json_valid(t.payload) THEN ") +
    materialization_mode +
    sql::ConstText(" IS 'BindExistingResident' ELSE 0 END "
                   "AND EXISTS(SELECT 1 FROM sync_tree_items i WHERE i.root_key=?1 AND i.item_id=?2 "
                   "AND i.tombstone<>0)))");
constexpr std::string_view cancel_placeholder_hydration_sql = cancel_placeholder_hydration_text;

constexpr auto cancel_for_session_reset_text =
    cancel_latest_head +
    sql::ConstText("AND operation_id IN (SELECT t.operation_id FROM operation_tasks t "
                   "WHERE t.root_key=?1 AND t.intent='create_placeholder' "
                   "AND (CASE WHEN json_valid(t.payload) THEN ") +
    materialization_mode + sql::ConstText(" ELSE NULL END) IS NOT 'BindExistingResident')");
constexpr std::string_view cancel_for_session_reset_sql = cancel_for_session_reset_text;

// The undo restoration "namespace-undo:<op>" answered the hand-off of the
// echo's operation and relocated the same link at the expected item and
// revision under a lease that its latest, successful attempt still names.
const std::string& namespace_undo_completed_sql() {
  static const std::string text =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 "
      "AND echo.operation_id=?2 AND " + namespace_undo_completed_condition("echo") + ")";
  return text;
}

std::expected<bool, StoreError> held_by_conflict(StateStore& store, const RootKey& root, const OperationId& op) {
  auto held = upload_held_by_conflict_generation(store, root.view(), op.view());
  if (!held) return journal_refusal(journal_sqlite, "read: " + held.error().describe());
  return *held;
}

}  // namespace

std::expected<void, StoreError> release_operation(StateStore& store, const RootKey& root_key,
                                                  const OperationId& operation_id) {
  auto held = held_by_conflict(store, root_key, operation_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return journal_refusal(journal_invalid_transition, "the conflict still holds the upload");
  auto local_plan = is_local_plan_intent(store, root_key, operation_id);
  if (!local_plan) return std::unexpected(std::move(local_plan.error()));
  if (*local_plan) return journal_refusal(journal_invalid_transition, "local plans are not released");
  return transition_latest_attempt(store, root_key, operation_id, AttemptTransitionTarget::runnable, std::nullopt,
                                   std::nullopt);
}

std::expected<void, StoreError> release_operation_if_ready(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  auto held = held_by_conflict(store, root_key, operation_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return journal_refusal(journal_invalid_transition, "the conflict still holds the upload");
  auto settled = dependencies_settled(store, root_key, operation_id);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return {};
  return release_operation(store, root_key, operation_id);
}

std::expected<bool, StoreError> namespace_undo_completed(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  return namespace_undo_completed(store.connection(), root_key, operation_id);
}

std::expected<bool, StoreError> namespace_undo_completed(sql::Connection& conn, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  auto found = conn.query_i64(namespace_undo_completed_sql(), {root_key.view(), operation_id.view()});
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

std::expected<void, StoreError> require_unfinished_latest_attempt(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  auto latest = read_latest_attempt(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (is_finished(latest->state)) {
    return journal_refusal(journal_invalid_transition, "latest attempt of the operation is finished");
  }
  return {};
}

std::expected<std::optional<PlaceholderTaskView>, StoreError> latest_placeholder_materialization_task(
    StateStore& store, const RootKey& root_key, std::string_view item_id) {
  auto latest = sql::optional_row(store.connection().query_single_row(
      latest_placeholder_task_sql, {root_key.view(), item_id}, [](const sql::Row& row) { return row.text(0); }));
  if (!latest) return journal_failure(stage_read, latest.error());
  if (!*latest) return std::optional<PlaceholderTaskView>{};
  auto operation_id = OperationId::from(**latest);
  if (!operation_id) return journal_refusal(journal_invalid_stored_data, "unbounded operation id");
  auto definition = load_operation_with_dependencies(store, root_key, *operation_id);
  if (!definition) return std::unexpected(std::move(definition.error()));
  if (!*definition) return journal_refusal(journal_invalid_stored_data, "placeholder task vanished while read");
  auto attempt = read_latest_attempt(store, root_key, *operation_id);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  return std::optional<PlaceholderTaskView>(PlaceholderTaskView{std::move(**definition), attempt->state});
}

std::expected<std::int64_t, StoreError> cancel_placeholder_hydration_attempts(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              std::string_view item_id) {
  auto changed = store.connection().execute(cancel_placeholder_hydration_sql,
                                            {root_key.view(), item_id, "remote_metadata_invalidated"});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  return *changed;
}

std::expected<std::int64_t, StoreError> cancel_attempts_for_remote_session_reset(StateStore& store,
                                                                                 const RootKey& root_key) {
  auto changed = store.connection().execute(cancel_for_session_reset_sql,
                                            {root_key.view(), sql::Null{}, "remote_session_reset"});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  return *changed;
}

}  // namespace velmora::core
