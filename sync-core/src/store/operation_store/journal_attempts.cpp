#include "store/operation_store/journal_attempts.h"

#include <limits>
#include <utility>
#include <variant>

#include "store/local_conflict_retirement/business_child_operation.h"
#include "store/observed_delete_store/unresolved_delete_hold.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_repeat.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_source.h"
#include "store/db/row_columns.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/store_transaction.h"
#include "store/observations/directory_delete_hold.h"
#include "store/reservations/conflict_upload_hold.h"

namespace velmora::core {
namespace {

constexpr std::string_view latest_attempt_sql =
    "SELECT attempt_number, state, lease_generation, failure_category, retry_count, not_before_unix_ms "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 ORDER BY attempt_number DESC LIMIT 1";

// The smallest and the largest lease any attempt of the operation holds: a
// fresh lease must exceed them all, and a negative one anywhere in the
// history is broken data however high the others are.
constexpr std::string_view lease_bounds_sql =
    "SELECT MIN(lease_generation), MAX(lease_generation) FROM operation_attempts WHERE root_key=?1 "
    "AND operation_id=?2 AND lease_generation IS NOT NULL";

// ?4 the target state; ?5 write the finish time; ?6 the finish time; ?7 a
// release (clears the category and retry time); ?8 a release from
// "blocked" (restarts the retry count).
constexpr std::string_view transition_sql =
    "UPDATE operation_attempts SET state=?4, "
    "finished_unix_ms=CASE WHEN ?5 THEN ?6 ELSE finished_unix_ms END, "
    "failure_category=CASE WHEN ?7 THEN NULL ELSE failure_category END, "
    "not_before_unix_ms=CASE WHEN ?7 THEN NULL ELSE not_before_unix_ms END, "
    "retry_count=CASE WHEN ?8 THEN 0 ELSE retry_count END "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

constexpr std::string_view insert_running_sql =
    "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state, lease_generation, "
    "started_unix_ms, retry_count, checkpoint_revision) VALUES (?1, ?2, ?3, 'running', ?4, ?5, ?6, 0)";

// A dependency whose operation has no attempt at all does not hold it back.
constexpr std::string_view unsettled_dependencies_sql =
    "SELECT COUNT(*) FROM operation_dependencies AS d WHERE d.root_key=?1 AND d.operation_id=?2 "
    "AND (SELECT a.state FROM operation_attempts AS a WHERE a.root_key=d.root_key "
    "AND a.operation_id=d.depends_on_operation_id ORDER BY a.attempt_number DESC LIMIT 1)<>'succeeded'";

constexpr std::string_view unechoed_receipt_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2 AND state='acknowledged' "
    "AND authoritative_echo_revision IS NULL)";

constexpr std::string_view local_plan_intent_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 "
    "AND intent IN ('reconcile_local_observation','resolve_local_conflict'))";

constexpr std::string_view user_upload_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content' "
    "AND executor_family='transfer' AND priority='p3_user_mutation')";

// One hand-off: the mutation task, its hand-off row, the source plan's
// untouched echo expectation under the active authority, and the plan.
// ?3 admits a folder creation, ?4 a delete.
constexpr std::string_view handoff_claimable_sql =
    "SELECT COUNT(*)=1 FROM operation_tasks AS target "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=target.root_key "
    "AND handoff.mutation_operation_id=target.operation_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=target.root_key "
    "JOIN operation_tasks AS source ON source.root_key=handoff.root_key "
    "AND source.operation_id=handoff.source_operation_id "
    "WHERE target.root_key=?1 AND target.operation_id=?2 AND target.executor_family='mutation' "
    "AND target.priority='p3_user_mutation' AND handoff.authority_generation=authority.active_authority_generation "
    "AND handoff.authority_generation=echo.authority_generation AND echo.response_state='pending' "
    "AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND json_type(source.payload,'$.payload.LocalMutationPlanV1')='object' "
    "AND json_valid(target.affected_identities) AND json_array_length(target.affected_identities)=1 "
    "AND ((target.intent IN ('rename_remote_item','move_remote_item') "
    "AND echo.expected_mutation_kind=CASE target.intent WHEN 'rename_remote_item' THEN 'rename' ELSE 'move' END "
    "AND target.expected_revision IS echo.expected_revision "
    "AND json_extract(target.affected_identities,'$[0]')=echo.expected_item_id "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='namespace') "
    "OR (?3 AND target.intent='create_remote_folder' AND echo.expected_mutation_kind='folder_create' "
    "AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND target.expected_revision IS NULL "
    "AND json_extract(target.affected_identities,'$[0]')=echo.expected_parent_item_id "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='create_folder') "
    "OR (?4 AND target.intent='delete_remote_item' AND echo.expected_mutation_kind='delete' "
    "AND echo.expected_item_kind IN ('file','folder') AND target.expected_revision IS echo.expected_revision "
    "AND json_extract(target.affected_identities,'$[0]')=echo.expected_item_id "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.object_kind')=echo.expected_item_kind "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked'))";

constexpr std::string_view is_delete_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 "
    "AND intent='delete_remote_item')";

// The latest attempt with what the lease rules and claims read of it.
struct AttemptRow {
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::string> failure_category;
  std::int64_t retry_count = 0;
  std::optional<std::int64_t> not_before_unix_ms;
};

sql::Result<AttemptRow> attempt_row_of(const sql::Row& row) {
  AttemptRow a;
  sql::RowColumns columns(row);
  columns(a.attempt_number)(a.state)(a.lease_generation)(a.failure_category)(a.retry_count)(a.not_before_unix_ms);
  return columns.finish(std::move(a));
}

struct LeaseBounds {
  std::optional<std::int64_t> lowest;
  std::optional<std::int64_t> highest;
};

sql::Result<LeaseBounds> lease_bounds_of(const sql::Row& row) {
  LeaseBounds b;
  sql::RowColumns columns(row);
  columns(b.lowest)(b.highest);
  return columns.finish(b);
}

struct Latest {
  LatestAttempt attempt;
  AttemptRow row;
};

std::expected<Latest, StoreError> read_latest(StateStore& store, const RootKey& root, const OperationId& op) {
  auto row = sql::optional_row(
      store.connection().query_single_row(latest_attempt_sql, {root.view(), op.view()}, attempt_row_of));
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return journal_refusal(journal_invalid_operation, "operation has no attempt");
  const AttemptRow& r = **row;
  auto state = parse_attempt_state(r.state);
  if (!state) return std::unexpected(std::move(state.error()));
  if (r.attempt_number < 0 || (r.lease_generation && *r.lease_generation < 0)) {
    return journal_refusal(journal_invalid_stored_data, "negative attempt number or lease");
  }
  return Latest{LatestAttempt{r.attempt_number, *state, r.lease_generation}, std::move(**row)};
}

std::expected<bool, StoreError> ask(StateStore& store, std::string_view statement, const RootKey& root,
                                    const OperationId& op) {
  auto found = store.connection().query_i64(statement, {root.view(), op.view()});
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

AttemptState state_of(AttemptTransitionTarget target) { return static_cast<AttemptState>(target); }

// The general change makes exactly the moves the table names it for.
bool allowed(AttemptState from, AttemptTransitionTarget to) {
  return attempt_move_made_by(from, state_of(to), "transition_latest_attempt");
}

// A store check of another subsystem: its failure becomes `kind`.
std::expected<bool, StoreError> neighbour(std::expected<bool, StoreError> answer, std::string_view kind) {
  if (!answer) return journal_refusal(kind, answer.error().describe());
  return *answer;
}

// The holds every start and claim honour: an unresolved observed delete over
// the operation's items, and a directory delete seal that holds them.
std::expected<void, StoreError> check_start_holds(StateStore& store, const RootKey& root, const OperationId& op) {
  auto under_delete = neighbour(operation_under_unresolved_observed_delete(store, root.view(), op.view()),
                                journal_invalid_operation);
  if (!under_delete) return std::unexpected(std::move(under_delete.error()));
  if (*under_delete) return journal_refusal(journal_invalid_transition, "an observed delete is unresolved");
  auto sealed = neighbour(operation_held_by_directory_delete_seal(store, root.view(), op.view()),
                          journal_invalid_operation);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (*sealed) return journal_refusal(journal_invalid_transition, "a directory delete seal holds the operation");
  return {};
}

std::expected<OperationDefinition, StoreError> load_definition(StateStore& store, const RootKey& root,
                                                               const OperationId& op) {
  auto definition = load_operation_with_dependencies(store, root, op);
  if (!definition) return std::unexpected(std::move(definition.error()));
  if (!*definition) return journal_refusal(journal_invalid_stored_data, "operation task is missing");
  return std::move(**definition);
}

// The task's own shape allows it to start: a placeholder creation is bound
// and its link is still only planned; an upload's source is still current.
std::expected<void, StoreError> check_task_may_start(StateStore& store, const RootKey& root, const OperationId& op) {
  auto definition = load_definition(store, root, op);
  if (!definition) return std::unexpected(std::move(definition.error()));
  if (definition->intent() == OperationIntent::create_placeholder) {
    if (!std::holds_alternative<PlaceholderMaterializationPayload>(definition->payload())) {
      return journal_refusal(journal_invalid_transition, "placeholder task is not bound");
    }
    auto facts = placeholder_link_facts(store, root, *definition);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (!*facts || (*facts)->link_state != "planned" || (*facts)->placeholder_presence != "missing") {
      return journal_refusal(journal_invalid_stored_data, "placeholder link is not planned");
    }
  }
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&definition->payload())) {
    auto current = upload_source_still_current(store, root, op, *upload);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return journal_refusal(journal_invalid_transition, "upload source is no longer current");
  }
  return {};
}

bool pre_storage_retry(const std::optional<std::string>& category) {
  return category == "source_invalidated_before_storage" || category == "preparation_transport_before_storage";
}

using Claimed = std::expected<std::optional<LeasedOperation>, StoreError>;

}  // namespace

std::expected<LatestAttempt, StoreError> read_latest_attempt(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  auto latest = read_latest(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  return latest->attempt;
}

std::expected<void, StoreError> transition_latest_attempt(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id,
                                                          AttemptTransitionTarget target,
                                                          std::optional<std::int64_t> expected_lease,
                                                          std::optional<std::int64_t> finished_unix_ms) {
  auto latest = read_latest(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  const LatestAttempt& a = latest->attempt;
  if (is_finished(a.state) || !allowed(a.state, target)) {
    return journal_refusal(journal_invalid_transition,
                           std::string(word(a.state)) + " to " + std::string(word(state_of(target))));
  }
  const bool release = target == AttemptTransitionTarget::runnable;
  if (release) {
    auto unechoed = has_unechoed_acknowledged_receipt(store, root_key, operation_id);
    if (!unechoed) return std::unexpected(std::move(unechoed.error()));
    auto settled = dependencies_settled(store, root_key, operation_id);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*unechoed || !*settled) return journal_refusal(journal_invalid_transition, "operation is still held");
  }
  if (expected_lease && a.lease_generation != expected_lease) {
    return journal_refusal(journal_stale_lease, "the attempt no longer holds the lease");
  }
  const bool final_state = is_finished(state_of(target));
  auto updated = store.connection().execute(
      transition_sql, {root_key.view(), operation_id.view(), a.attempt_number, word(state_of(target)), final_state,
                       finished_unix_ms, release, release && a.state == AttemptState::blocked});
  if (!updated) return journal_failure(stage_write_attempt, updated.error());
  return {};
}

std::expected<std::int64_t, StoreError> next_attempt_lease_generation(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id) {
  auto latest = read_latest(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  const AttemptRow& r = latest->row;
  if (r.retry_count < 0) return journal_refusal(journal_invalid_stored_data, "negative retry count");
  // A resumed attempt keeps the lease its predecessor held.
  if (r.failure_category == "interrupted" && r.retry_count != 0) {
    if (!r.lease_generation || *r.lease_generation == 0) {
      return journal_refusal(journal_invalid_stored_data, "interrupted attempt without its lease");
    }
    return *r.lease_generation;
  }
  if (!r.failure_category && r.retry_count != 0 && r.lease_generation && *r.lease_generation > r.attempt_number) {
    return *r.lease_generation;
  }
  auto bounds = store.connection().query_single_row(lease_bounds_sql, {root_key.view(), operation_id.view()},
                                                    lease_bounds_of);
  if (!bounds) return journal_failure(stage_read, bounds.error());
  if (bounds->lowest.value_or(0) < 0) return journal_refusal(journal_invalid_stored_data, "negative lease generation");
  const std::int64_t top = bounds->highest.value_or(0);
  if (top == std::numeric_limits<std::int64_t>::max()) {
    return journal_refusal(journal_invalid_stored_data, "lease generations exhausted");
  }
  return top + 1;
}

std::expected<void, StoreError> start_running_attempt(StateStore& store, const RootKey& root_key,
                                                      const OperationId& operation_id, std::int64_t expected_lease,
                                                      std::int64_t started_unix_ms,
                                                      const std::optional<BusinessChildBinding>& binding) {
  if (auto held = check_start_holds(store, root_key, operation_id); !held) return held;
  if (binding) {
    if (binding->root_key != root_key.view() || binding->operation_id != operation_id.view()) {
      return journal_refusal(journal_invalid_transition, "business child binding names another operation");
    }
  } else if (auto startable = check_task_may_start(store, root_key, operation_id); !startable) {
    return startable;
  }
  auto latest = read_latest(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (latest->attempt.state != AttemptState::runnable) {
    return journal_refusal(journal_invalid_transition, "latest attempt is not runnable");
  }
  const std::int64_t retry_count = latest->row.retry_count;
  if (retry_count < 0 || retry_count > std::numeric_limits<std::uint32_t>::max()) {
    return journal_refusal(journal_invalid_stored_data, "retry count out of range");
  }
  if (expected_lease < 0) return journal_refusal(journal_invalid_operation, "negative lease generation");
  auto due = next_attempt_lease_generation(store, root_key, operation_id);
  if (!due) return std::unexpected(std::move(due.error()));
  if (*due < 0) return journal_refusal(journal_invalid_operation, "negative lease generation");
  if (*due != expected_lease) return journal_refusal(journal_stale_lease, "lease generation is not the one due");
  const std::int64_t number = latest->attempt.attempt_number;
  // The journal never writes an attempt number that cannot go one higher,
  // so one stored at the largest value is broken data, like such a lease.
  if (number == std::numeric_limits<std::int64_t>::max()) {
    return journal_refusal(journal_invalid_stored_data, "attempt numbers exhausted");
  }
  auto inserted = store.connection().execute(insert_running_sql, {root_key.view(), operation_id.view(), number + 1,
                                                                  expected_lease, started_unix_ms, retry_count});
  if (!inserted) return journal_failure(stage_write_attempt, inserted.error());
  return {};
}

std::expected<LeasedOperation, StoreError> load_leased_operation(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 std::int64_t lease_generation) {
  auto latest = read_latest(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (latest->attempt.state != AttemptState::running || latest->attempt.lease_generation != lease_generation) {
    return journal_refusal(journal_stale_lease, "no running attempt holds the lease");
  }
  auto definition = load_definition(store, root_key, operation_id);
  if (!definition) return std::unexpected(std::move(definition.error()));
  return LeasedOperation{std::move(*definition), latest->attempt.attempt_number, lease_generation};
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_operation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms,
    const std::optional<BusinessChildBinding>& binding) {
  auto held = upload_held_by_conflict_generation(store, root_key.view(), operation_id.view());
  if (!held) return journal_refusal(journal_sqlite, "read: " + held.error().describe());
  if (*held) return std::nullopt;
  auto under_delete = neighbour(
      operation_under_unresolved_observed_delete(store, root_key.view(), operation_id.view()),
      journal_invalid_operation);
  if (!under_delete) return std::unexpected(std::move(under_delete.error()));
  if (*under_delete) return std::nullopt;
  auto local_plan = is_local_plan_intent(store, root_key, operation_id);
  if (!local_plan) return std::unexpected(std::move(local_plan.error()));
  if (*local_plan) return std::nullopt;

  auto latest = read_latest(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  switch (latest->attempt.state) {
    case AttemptState::running:
      return journal_refusal(journal_invalid_transition, "operation is already running");
    case AttemptState::pending:
    case AttemptState::waiting_retry: {
      auto settled = dependencies_settled(store, root_key, operation_id);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (!*settled) return std::nullopt;
      if (latest->attempt.state == AttemptState::waiting_retry) {
        // Retries before storage are driven by the upload claims.
        if (pre_storage_retry(latest->row.failure_category)) return std::nullopt;
        if (latest->row.not_before_unix_ms && *latest->row.not_before_unix_ms > now_unix_ms) return std::nullopt;
      }
      auto released = transition_latest_attempt(store, root_key, operation_id, AttemptTransitionTarget::runnable,
                                                std::nullopt, std::nullopt);
      if (!released) return std::unexpected(std::move(released.error()));
      break;
    }
    case AttemptState::runnable:
      break;
    default:
      return std::nullopt;
  }
  auto lease = next_attempt_lease_generation(store, root_key, operation_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto started = start_running_attempt(store, root_key, operation_id, *lease, now_unix_ms, binding);
  if (!started) return std::unexpected(std::move(started.error()));
  auto leased = load_leased_operation(store, root_key, operation_id, *lease);
  if (!leased) return std::unexpected(std::move(leased.error()));
  return std::optional<LeasedOperation>(std::move(*leased));
}

std::expected<bool, StoreError> dependencies_settled(StateStore& store, const RootKey& root_key,
                                                     const OperationId& operation_id) {
  auto unsettled = store.connection().query_i64(unsettled_dependencies_sql, {root_key.view(), operation_id.view()});
  if (!unsettled) return journal_failure(stage_read, unsettled.error());
  return *unsettled == 0;
}

std::expected<bool, StoreError> has_unechoed_acknowledged_receipt(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  return ask(store, unechoed_receipt_sql, root_key, operation_id);
}

std::expected<bool, StoreError> is_local_plan_intent(StateStore& store, const RootKey& root_key,
                                                     const OperationId& operation_id) {
  return ask(store, local_plan_intent_sql, root_key, operation_id);
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_operation_unless_business_child(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  auto child = is_business_child_operation(store, root_key.view(), operation_id.view());
  if (!child) return journal_refusal(journal_invalid_stored_data, child.error().describe());
  if (*child) return std::nullopt;
  return claim_operation(store, root_key, operation_id, now_unix_ms, std::nullopt);
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_operation_in_transaction(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  return journal_transaction(store, [&]() -> Claimed {
    return claim_operation_unless_business_child(store, root_key, operation_id, now_unix_ms);
  });
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_user_upload(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const OperationId& operation_id,
                                                                            std::int64_t now_unix_ms) {
  return journal_transaction(store, [&]() -> Claimed {
    auto upload = ask(store, user_upload_sql, root_key, operation_id);
    if (!upload) return std::unexpected(std::move(upload.error()));
    if (!*upload) return std::nullopt;
    return claim_operation_unless_business_child(store, root_key, operation_id, now_unix_ms);
  });
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_namespace_rename_or_move(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  return journal_transaction(store, [&]() -> Claimed {
    auto claimable = store.connection().query_i64(handoff_claimable_sql,
                                                  {root_key.view(), operation_id.view(), false, false});
    if (!claimable) return journal_failure(stage_read, claimable.error());
    if (*claimable == 0) return std::nullopt;
    return claim_operation_unless_business_child(store, root_key, operation_id, now_unix_ms);
  });
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_handoff_mutation(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 const OperationId& operation_id,
                                                                                 std::int64_t now_unix_ms,
                                                                                 bool admit_deletes) {
  return journal_transaction(store, [&]() -> Claimed {
    auto claimable = store.connection().query_i64(handoff_claimable_sql,
                                                  {root_key.view(), operation_id.view(), true, admit_deletes});
    if (!claimable) return journal_failure(stage_read, claimable.error());
    if (*claimable == 0) return std::nullopt;
    if (admit_deletes) {
      auto is_delete = ask(store, is_delete_sql, root_key, operation_id);
      if (!is_delete) return std::unexpected(std::move(is_delete.error()));
      // Stand-in: whether the delete belongs to a sealed directory delete's
      // terminal catalog cannot be asked yet, and such a delete must not run
      // on its own; no delete is claimed here until it can.
      if (*is_delete) return std::nullopt;
    }
    return claim_operation_unless_business_child(store, root_key, operation_id, now_unix_ms);
  });
}

std::expected<std::optional<LeasedOperation>, StoreError> claim_business_child_operation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  auto definition = load_definition(store, root_key, operation_id);
  if (!definition) return std::unexpected(std::move(definition.error()));
  // Stand-in: the retirement's binding of a business child is not readable
  // yet, so no child is bound and none is claimed here.
  const std::optional<BusinessChildBinding> binding;
  if (!binding) return std::nullopt;
  return claim_operation(store, root_key, operation_id, now_unix_ms, binding);
}

std::expected<LeasedOperation, StoreError> read_leased_operation(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 std::int64_t lease_generation) {
  return journal_transaction(store, [&]() -> std::expected<Kept<LeasedOperation>, StoreError> {
    auto leased = load_leased_operation(store, root_key, operation_id, lease_generation);
    if (!leased) return std::unexpected(std::move(leased.error()));
    return drop(std::move(*leased));
  });
}

}  // namespace velmora::core
