#include "store/operation_tasks/namespace_after_create.h"

#include <string>
#include <utility>
#include <variant>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"
#include "store/db/store_predicate.h"
#include "store/echo/exact_create_bind.h"
#include "store/operation_tasks/local_mutation_plan_read.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {

namespace {

constexpr int max_chain_plans = 16;

// The echo's latest attempt: that of the mutation it was handed off to, or
// its own operation's.
constexpr sql::ConstText echo_and_attempt =
    "FROM mutation_echo_expectations AS echo JOIN operation_attempts AS attempt "
    "ON attempt.root_key=echo.root_key AND attempt.operation_id=COALESCE((SELECT handoff.mutation_operation_id "
    "FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=echo.root_key "
    "AND handoff.source_operation_id=echo.operation_id),echo.operation_id) "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.authority_generation=?5 AND echo.echo_state='echoed' AND attempt.state='succeeded' "
    "AND attempt.failure_category IS NULL AND attempt.attempt_number>0 AND attempt.lease_generation>0 ";

// ?6 the revision the next plan expects, ?7 1 for the create, ?8 the item it made.
constexpr auto chain_echo_sql =
    "SELECT EXISTS(SELECT 1 " + echo_and_attempt +
    "AND echo.authoritative_echo_revision=?6 AND ((?7=1 "
    "AND echo.expected_mutation_kind IN ('file_create','folder_create') AND echo.expected_item_id IS NULL) "
    "OR (?7=0 AND echo.expected_mutation_kind IN ('rename','move') AND echo.expected_item_id=?8 "
    "AND echo.expected_revision<echo.authoritative_echo_revision)))";

// ?6 the created item.
constexpr auto own_echo_revision_sql =
    "SELECT echo.authoritative_echo_revision " + echo_and_attempt +
    "AND echo.authoritative_echo_revision IS NOT NULL AND echo.expected_mutation_kind IN ('rename','move') "
    "AND echo.expected_item_id=?6 AND echo.expected_revision<echo.authoritative_echo_revision";

constexpr std::string_view placeholder_planned_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id=?2 "
    "AND task.intent='create_placeholder' AND task.expected_revision=?3 "
    "AND json_extract(task.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode')"
    "='BindExistingResident' "
    "AND json_extract(task.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id')"
    "=?4)";

// Planned and untouched: one attempt 0 that never ran, nothing sent for it.
constexpr std::string_view placeholder_fresh_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=0 AND attempt.state IN ('pending','runnable') "
    "AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL "
    "AND attempt.retry_count=0 AND attempt.checkpoint_revision=0) "
    "AND (SELECT COUNT(*) FROM operation_attempts AS any WHERE any.root_key=?1 AND any.operation_id=?2)=1 "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=?1 AND r.operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS c WHERE c.root_key=?1 AND c.operation_id=?2)";

constexpr std::string_view placeholder_running_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) "
    "FROM operation_attempts AS latest WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state='running' AND attempt.attempt_number>0 AND attempt.lease_generation>0 "
    "AND attempt.started_unix_ms IS NOT NULL)";

std::unexpected<StoreError> load_error(StoreErrorKind kind, std::string detail) {
  StoreError e = StoreError::db(StoreOperation::load, kind);
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

std::optional<std::int64_t> as_signed(std::uint64_t v) {
  if (!sql::fits_integer(v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The plan of `operation_id` when it is a valid local mutation plan; none for
// anything else but an undecodable document, which is a failure.
std::expected<std::optional<EncodedPayload>, StoreError> plan_of(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id) {
  auto id = OperationId::from(operation_id);
  if (!id) return std::optional<EncodedPayload>{};
  auto stored = read_local_mutation_plan(store.connection(), root_key, *id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->kind == StoredPlanKind::undecodable) {
    return load_error(StoreErrorKind::incompatible_schema, "plan payload does not decode");
  }
  if (stored->kind != StoredPlanKind::plan) return std::optional<EncodedPayload>{};
  return std::move(stored->plan);
}

bool bounded_text(std::string_view t) { return is_sized_text(t); }

}  // namespace

std::expected<bool, StoreError> namespace_after_create_chain_proven(StateStore& store, const RootKey& root_key,
                                                                    const EncodedPayload& p0) {
  if (!p0.namespace_after_create) return false;
  const NamespaceAfterCreateV1& origin = *p0.namespace_after_create;
  std::string current = origin.predecessor_echo_source_operation_id;
  std::uint64_t expected_revision = origin.predecessor_echo_revision;
  std::uint64_t sequence_bound = p0.first_sequence;

  for (int pass = 0; pass < max_chain_plans; ++pass) {
    auto q = plan_of(store, root_key, current);
    if (!q) return std::unexpected(std::move(q.error()));
    if (!*q) return false;
    const EncodedPayload& plan = **q;
    if (plan.local_object_id != p0.local_object_id || plan.identity_generation != p0.identity_generation ||
        plan.object_kind != p0.object_kind || plan.source_authority_generation != p0.source_authority_generation ||
        plan.terminal_sequence >= sequence_bound) {
      return false;
    }
    const bool is_create = current == origin.create_source_operation_id;
    auto terminal = as_signed(plan.terminal_sequence);
    auto revision = as_signed(expected_revision);
    if (!terminal || !revision) return load_error(StoreErrorKind::invalid_stored_data, "beyond 64 signed bits");
    std::optional<std::int64_t> authority;
    if (p0.source_authority_generation) authority = as_signed(*p0.source_authority_generation);
    auto echoed = ask_store_predicate(store, chain_echo_sql.view(),
                                      {root_key.view(), current, sql::blob(p0.local_object_id.bytes()), *terminal,
                                       authority, *revision, is_create, origin.created_item_id});
    if (!echoed) return std::unexpected(std::move(echoed.error()));
    if (!*echoed) return false;
    if (is_create) {
      return (plan.draft_intent == LocalMutationKind::create_file ||
              plan.draft_intent == LocalMutationKind::create_folder) &&
             std::holds_alternative<UnlinkedLane>(plan.lane) && !plan.namespace_after_create;
    }
    if (!plan.namespace_after_create) return false;
    const NamespaceAfterCreateV1& link = *plan.namespace_after_create;
    if (link.create_source_operation_id != origin.create_source_operation_id ||
        link.created_item_id != origin.created_item_id || link.predecessor_echo_revision >= expected_revision) {
      return false;
    }
    current = link.predecessor_echo_source_operation_id;
    expected_revision = link.predecessor_echo_revision;
    sequence_bound = plan.first_sequence;
  }
  return false;
}

std::expected<std::optional<LocalMutationPlanContext>, StoreError> resolve_local_mutation_plan_context(
    StateStore& store, const RootKey& root_key, const OperationId& plan_operation_id, const PlanContextQuery& query) {
  using Context = std::optional<LocalMutationPlanContext>;
  if (query.sequence_bound < 1 || query.identity_generation < 1 || query.authority_generation < 1) return Context{};
  auto read = plan_of(store, root_key, plan_operation_id.view());
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return Context{};
  const EncodedPayload& plan = **read;
  if (!plan.namespace_after_create || plan.draft_intent != LocalMutationKind::namespace_change ||
      plan.local_object_id != query.local_object_id ||
      plan.identity_generation != static_cast<std::uint64_t>(query.identity_generation) ||
      plan.lane != query.lane || plan.terminal_sequence >= static_cast<std::uint64_t>(query.sequence_bound) ||
      plan.source_authority_generation != static_cast<std::uint64_t>(query.authority_generation)) {
    return Context{};
  }
  auto proven = namespace_after_create_chain_proven(store, root_key, plan);
  if (!proven) return std::unexpected(std::move(proven.error()));
  if (!*proven) return Context{};

  const NamespaceAfterCreateV1& origin = *plan.namespace_after_create;
  auto revision = sql::optional_row(store.connection().query_single_row(
      own_echo_revision_sql.view(),
      {root_key.view(), plan_operation_id.view(), sql::blob(plan.local_object_id.bytes()),
       static_cast<std::int64_t>(plan.terminal_sequence), query.authority_generation, origin.created_item_id},
      [](const sql::Row& r) { return r.i64(0); }, sql::Caching::uncached));
  if (!revision) return std::unexpected(store_db_failure(StoreOperation::load, revision.error()));
  if (!*revision || **revision < 1) return Context{};
  const std::int64_t echo_revision = **revision;

  LocalMutationPlanContext context;
  context.namespace_after_create = NamespaceAfterCreateV1{origin.create_source_operation_id, origin.created_item_id,
                                                          std::string(plan_operation_id.view()),
                                                          static_cast<std::uint64_t>(echo_revision)};
  const NamespaceAfterCreateV1& successor = context.namespace_after_create;
  if (!bounded_text(successor.create_source_operation_id) || !bounded_text(successor.created_item_id) ||
      !bounded_text(successor.predecessor_echo_source_operation_id)) {
    return load_error(StoreErrorKind::invalid_stored_data, "successor chain link out of bounds");
  }

  const std::string placeholder = exact_create_bind_digest(root_key.view(), plan_operation_id.view(),
                                                           origin.created_item_id,
                                                           static_cast<std::uint64_t>(echo_revision));
  auto planned = ask_store_predicate(store, placeholder_planned_sql,
                                     {root_key.view(), placeholder, echo_revision, plan_operation_id.view()});
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return Context(std::move(context));
  auto fresh = ask_store_predicate(store, placeholder_fresh_sql, {root_key.view(), placeholder});
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!*fresh) {
    if (!query.allow_running) return Context{};
    auto running = ask_store_predicate(store, placeholder_running_sql, {root_key.view(), placeholder});
    if (!running) return std::unexpected(std::move(running.error()));
    if (!*running) return Context{};
  }
  context.create_placeholder_operation_id = placeholder;
  return Context(std::move(context));
}

std::expected<bool, StoreError> check_create_placeholder_planned(StateStore& store, const RootKey& root_key,
                                                                 std::int64_t plan_generation,
                                                                 std::string_view task_id) {
  auto table = plan_task_table(store, root_key);
  if (!table) return std::unexpected(std::move(table.error()));
  if (plan_generation < 0) return load_error(StoreErrorKind::invalid_stored_data, "negative plan generation");
  // The table name is the one part of the statement that varies.
  const std::string statement = "SELECT EXISTS(SELECT 1 FROM task_plans AS plan JOIN " + std::string(*table) +
                                " AS task ON task.root_key=plan.root_key WHERE plan.root_key=?1 "
                                "AND plan.generation=?2 AND task.task_id=?3 AND task.intent='create_placeholder')";
  return ask_store_predicate(store, statement, {root_key.view(), plan_generation, task_id});
}

}  // namespace velmora::core
