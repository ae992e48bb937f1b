#include "store/operation_store/journal_repeat.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "model/operation/fingerprint.h"
#include "store/operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/observations/placeholder_epoch_binding.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {
namespace {

constexpr std::string_view plan_of_task_sql = "SELECT plan_id FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view attempts_untouched_sql =
    "SELECT COUNT(*)=1 AND COALESCE(SUM(attempt_number=0 AND state='pending' AND lease_generation IS NULL "
    "AND not_before_unix_ms IS NULL AND started_unix_ms IS NULL AND finished_unix_ms IS NULL "
    "AND failure_category IS NULL AND retry_count=0 AND checkpoint_revision=0), 0)=1 "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view placeholder_link_facts_sql =
    "SELECT link.link_state, state.placeholder_presence FROM platform_item_links AS link "
    "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "AND state.scope_id=link.scope_id "
    "WHERE link.root_key=?1 AND link.item_id=?2 AND link.identity_generation=?4 "
    "AND state.platform_identity_generation=?4 "
    "AND ((state.applied_revision=?3 AND ((link.link_state='present' AND state.placeholder_presence='present') "
    "OR (link.link_state='planned' AND state.placeholder_presence='missing'))) "
    "OR (state.pending_revision=?3 AND state.pending_remote_action<>'none' AND link.link_state='planned' "
    "AND state.placeholder_presence='missing'))";

const PlaceholderMaterializationPayload* materialization(const OperationPayload& payload) {
  return std::get_if<PlaceholderMaterializationPayload>(&payload);
}

// The rebinding rule: a create-placeholder re-plan of a task that has since
// been bound to a placeholder identity generation, while the item's link
// still fits that binding.
std::expected<bool, StoreError> rebinds_placeholder(StateStore& store, const RootKey& root_key,
                                                    const StoredOperationTask& stored,
                                                    std::span<const std::string> dependencies,
                                                    const OperationDefinition& definition) {
  if (definition.intent() != OperationIntent::create_placeholder) return false;
  const auto* stored_binding = materialization(stored.payload);
  if (stored_binding == nullptr || stored_binding->binding.identity_generation == 0) return false;
  const OperationPayload& planned = definition.payload();
  if (materialization(planned) != nullptr) return false;  // a bound re-plan is compared as it is
  const auto* metadata = std::get_if<MetadataPayload>(&planned);
  if (metadata == nullptr || metadata->task.create_placeholder() == nullptr) return false;

  auto rebound = bind_task_payload_epoch(definition, stored_binding->binding.identity_generation);
  if (!rebound) return journal_refusal(journal_invalid_operation, "re-planned placeholder cannot be rebound");
  auto stored_fingerprint = stored_task_fingerprint(stored, dependencies);
  if (!stored_fingerprint) return std::unexpected(std::move(stored_fingerprint.error()));
  if (definition_fingerprint(*rebound) != *stored_fingerprint) return false;
  auto rebuilt = rebuild_operation_definition(stored, {dependencies.begin(), dependencies.end()});
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  auto facts = placeholder_link_facts(store, root_key, *rebuilt);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return facts->has_value();
}

}  // namespace

std::expected<Digest32, StoreError> stored_task_fingerprint(const StoredOperationTask& task,
                                                            std::span<const std::string> dependencies) {
  auto checked = check_stored_operation_task(task, dependencies);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto rebuilt = rebuild_operation_definition(task, {dependencies.begin(), dependencies.end()});
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return definition_fingerprint(*rebuilt);
}

std::expected<std::optional<StoredOperationTask>, StoreError> find_stored_operation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::string_view idempotency_key) {
  auto by_id = load_operation_task(store, root_key, operation_id);
  if (!by_id) return std::unexpected(std::move(by_id.error()));
  auto by_key = load_operation_task_by_idempotency_key(store, root_key, idempotency_key);
  if (!by_key) return std::unexpected(std::move(by_key.error()));
  if (!*by_id && !*by_key) return std::nullopt;
  if (!*by_id || !*by_key || (*by_id)->operation_id != (*by_key)->operation_id ||
      (*by_id)->idempotency_key != (*by_key)->idempotency_key) {
    return journal_refusal(journal_fingerprint_mismatch, "operation id or idempotency key names another task");
  }
  return std::move(*by_id);
}

std::expected<bool, StoreError> adopts_plan_operation(StateStore& store, const RootKey& root_key,
                                                      std::string_view plan_id, const StoredOperationTask& stored,
                                                      std::size_t stored_dependency_count,
                                                      const OperationDefinition& definition) {
  if (stored_dependency_count != 0 || definition.dependencies().empty()) return false;
  sql::Connection& conn = store.connection();
  auto stored_plan = sql::optional_row(conn.query_single_row(
      plan_of_task_sql, {root_key.view(), stored.operation_id}, [](const sql::Row& row) { return row.text(0); }));
  if (!stored_plan) return journal_failure(stage_read, stored_plan.error());
  if (!*stored_plan || **stored_plan != plan_id) return false;
  auto untouched = conn.query_i64(attempts_untouched_sql, {root_key.view(), stored.operation_id});
  if (!untouched) return journal_failure(stage_read, untouched.error());
  if (*untouched == 0) return false;
  auto with_new_dependencies = stored_task_fingerprint(stored, definition.dependencies());
  if (!with_new_dependencies) return std::unexpected(std::move(with_new_dependencies.error()));
  return *with_new_dependencies == definition_fingerprint(definition);
}

bool is_same_observation_replay(const StoredOperationTask& s, std::span<const std::string> stored_dependencies,
                                const OperationDefinition& d) {
  return s.intent == OperationIntent::reconcile_local_observation &&
         d.intent() == OperationIntent::reconcile_local_observation && s.source_event_ids.size() == 1 &&
         d.source_event_ids().size() == 1 && s.operation_id == d.operation_id() &&
         s.affected_identities == d.affected_identities() && s.expected_revision == d.expected_revision() &&
         s.preconditions == d.preconditions() && s.payload == d.payload() && s.guards == d.guards() &&
         s.durability == d.durability() && s.idempotency_key == d.idempotency_key() &&
         s.priority == d.priority() && s.generation == d.generation() &&
         std::equal(stored_dependencies.begin(), stored_dependencies.end(), d.dependencies().begin(),
                    d.dependencies().end());
}

std::expected<std::optional<PlaceholderLinkFacts>, StoreError> placeholder_link_facts(
    StateStore& store, const RootKey& root_key, const OperationDefinition& definition) {
  const auto* bound = materialization(definition.payload());
  if (bound == nullptr) return std::nullopt;
  if (!definition.expected_revision() || definition.affected_identities().size() != 1) {
    return journal_refusal(journal_invalid_stored_data, "placeholder task without its revision or its one item");
  }
  const std::uint64_t revision = *definition.expected_revision();
  const std::uint64_t generation = bound->binding.identity_generation;
  if (revision > sql::max_integer || generation > sql::max_integer) {
    return journal_refusal(journal_invalid_operation, "revision or generation out of range");
  }
  auto facts = sql::optional_row(store.connection().query_single_row(
      placeholder_link_facts_sql,
      {root_key.view(), definition.affected_identities().front(), revision, generation},
      [](const sql::Row& row) -> sql::Result<PlaceholderLinkFacts> {
        PlaceholderLinkFacts f;
        sql::RowColumns columns(row);
        columns(f.link_state)(f.placeholder_presence);
        return columns.finish(std::move(f));
      }));
  if (!facts) return journal_failure(stage_read, facts.error());
  return std::move(*facts);
}

std::expected<bool, StoreError> stored_operation_matches_definition(StateStore& store, const RootKey& root_key,
                                                                    const OperationDefinition& definition) {
  auto operation_id = OperationId::from(definition.operation_id());
  if (!operation_id) return false;
  auto stored = load_operation_task(store, root_key, *operation_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  const std::size_t wanted = definition.dependencies().size();
  auto dependencies = list_operation_dependencies(store.connection(), root_key, operation_id->view(),
                                                  static_cast<std::int64_t>(wanted + 1));
  if (!dependencies) return journal_failure(stage_read, dependencies.error());
  if (dependencies->size() != wanted) return false;
  auto fingerprint = stored_task_fingerprint(**stored, *dependencies);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return *fingerprint == definition_fingerprint(definition);
}

std::expected<bool, StoreError> definition_repeats_stored_task(StateStore& store, const RootKey& root_key,
                                                               std::string_view plan_id, bool plan_scoped,
                                                               const StoredOperationTask& stored,
                                                               const OperationDefinition& definition,
                                                               const Digest32& fingerprint) {
  auto stored_id = OperationId::from(stored.operation_id);
  if (!stored_id) return journal_refusal(journal_invalid_stored_data, "stored operation id is not bounded");
  auto dependencies = load_operation_dependencies(store, root_key, *stored_id);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  if (!plan_scoped) {
    auto rebinds = rebinds_placeholder(store, root_key, stored, *dependencies, definition);
    if (!rebinds) return std::unexpected(std::move(rebinds.error()));
    if (*rebinds) return true;
  }
  auto stored_fingerprint = stored_task_fingerprint(stored, *dependencies);
  if (!stored_fingerprint) return std::unexpected(std::move(stored_fingerprint.error()));
  if (*stored_fingerprint == fingerprint) return true;
  if (!plan_scoped) return false;
  auto adopted = adopts_plan_operation(store, root_key, plan_id, stored, dependencies->size(), definition);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (*adopted) return true;
  return is_same_observation_replay(stored, *dependencies, definition);
}

}  // namespace velmora::core
