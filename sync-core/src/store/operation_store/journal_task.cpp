#include "store/operation_store/journal_task.h"

#include <limits>
#include <utility>

#include "model/json/codec.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/row_columns.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {
namespace {

constexpr std::string_view task_row_sql =
    "SELECT operation_id, source_event_ids, affected_identities, expected_revision, preconditions, intent, "
    "executor_family, payload, idempotency_key, priority, generation, plan_id, created_order "
    "FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view task_by_key_sql =
    "SELECT operation_id, source_event_ids, affected_identities, expected_revision, preconditions, intent, "
    "executor_family, payload, idempotency_key, priority, generation, plan_id, created_order "
    "FROM operation_tasks WHERE root_key=?1 AND idempotency_key=?2";

// The row as stored; numbers stay signed so that a negative one is seen.
struct RawTask {
  std::string operation_id;
  std::string sources;
  std::string affected;
  std::optional<std::int64_t> expected_revision;
  std::string preconditions;
  std::string intent;
  std::string family;
  std::string payload;
  std::string idempotency_key;
  std::string priority;
  std::int64_t generation = 0;
  std::string plan_id;
  std::int64_t created_order = 0;
};

sql::Result<RawTask> raw_task_of(const sql::Row& row) {
  RawTask t;
  sql::RowColumns columns(row);
  columns(t.operation_id)(t.sources)(t.affected)(t.expected_revision)(t.preconditions)(t.intent)(t.family);
  columns(t.payload)(t.idempotency_key)(t.priority)(t.generation)(t.plan_id)(t.created_order);
  return columns.finish(std::move(t));
}

using Decoded = std::expected<StoredOperationTask, std::string>;

// In the order the journal checks a stored row; the first fault is reported.
Decoded decode(const RawTask& raw) {
  auto document = json::read<StoredOperationPayloadDocument>(raw.payload);
  if (!document) return std::unexpected("malformed payload document: " + document.error().describe());
  auto sources = json::read<std::vector<std::string>>(raw.sources);
  auto affected = json::read<std::vector<std::string>>(raw.affected);
  if (!sources || !affected) return std::unexpected("malformed identity list");
  if (raw.expected_revision && *raw.expected_revision < 0) return std::unexpected("negative expected revision");
  auto preconditions = json::read<std::vector<std::string>>(raw.preconditions);
  if (!preconditions) return std::unexpected("malformed precondition list");
  const auto intent = operation_intent_from_word(raw.intent);
  if (!intent) return std::unexpected("unknown operation intent");
  const auto lane = operation_lane_from_word(raw.priority);
  if (!lane) return std::unexpected("unknown priority lane");
  if (raw.generation < 0) return std::unexpected("negative generation");

  StoredOperationTask t;
  t.operation_id = raw.operation_id;
  t.source_event_ids = std::move(*sources);
  t.affected_identities = std::move(*affected);
  if (raw.expected_revision) t.expected_revision = static_cast<std::uint64_t>(*raw.expected_revision);
  t.preconditions = std::move(*preconditions);
  t.intent = *intent;
  t.executor_family = raw.family;
  t.payload = std::move(document->payload);
  t.guards = std::move(document->guards);
  t.durability = document->execution_binding;
  t.idempotency_key = raw.idempotency_key;
  t.priority = *lane;
  t.generation = static_cast<std::uint64_t>(raw.generation);
  return t;
}

std::expected<OperationDefinition, std::string> rebuild(const StoredOperationTask& t,
                                                        std::vector<std::string> dependencies) {
  OperationDefinitionParts parts;
  parts.operation_id = t.operation_id;
  parts.source_event_ids = t.source_event_ids;
  parts.affected_identities = t.affected_identities;
  parts.expected_revision = t.expected_revision;
  parts.preconditions = t.preconditions;
  parts.intent = t.intent;
  parts.payload = t.payload;
  parts.guards = t.guards;
  parts.dependencies = std::move(dependencies);
  parts.priority = t.priority;
  parts.generation = t.generation;
  parts.idempotency_key = t.idempotency_key;
  parts.durability = t.durability;
  auto definition = build_operation_definition(std::move(parts));
  if (!definition) {
    return std::unexpected("stored operation does not rebuild: " + std::string(word(definition.error())));
  }
  return std::move(*definition);
}

bool family_follows_intent(const StoredOperationTask& t) {
  return t.executor_family == word(executor_family_of(t.intent));
}

sql::Result<std::optional<RawTask>> read_raw(StateStore& store, std::string_view root, std::string_view operation) {
  return sql::optional_row(store.connection().query_single_row(task_row_sql, {root, operation}, raw_task_of));
}

sql::Result<std::vector<std::string>> read_dependencies(StateStore& store, std::string_view root,
                                                        std::string_view operation) {
  return store.connection().query_rows(operation_read_sql::all_dependencies, {root, operation},
                                       [](const sql::Row& row) { return row.text(0); });
}

}  // namespace

std::expected<OperationIntent, StoreError> parse_operation_intent(std::string_view text) {
  if (auto v = operation_intent_from_word(text)) return *v;
  return journal_refusal(journal_invalid_stored_data, "unknown operation intent");
}

std::expected<OperationLane, StoreError> parse_operation_lane(std::string_view text) {
  if (auto v = operation_lane_from_word(text)) return *v;
  return journal_refusal(journal_invalid_stored_data, "unknown priority lane");
}

std::expected<AttemptState, StoreError> parse_attempt_state(std::string_view text) {
  if (auto v = attempt_state_from_word(text)) return *v;
  return journal_refusal(journal_invalid_stored_data, "unknown attempt state");
}

std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 const OperationId& operation_id) {
  auto raw = read_raw(store, root_key.view(), operation_id.view());
  if (!raw) return std::unexpected(journal_db_failure(stage_recovery, raw.error()));
  if (!*raw) return std::nullopt;
  auto task = decode(**raw);
  if (!task) return journal_refusal(journal_invalid_stored_data, std::move(task.error()));
  return std::optional<StoredOperationTask>(std::move(*task));
}

std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task_by_idempotency_key(
    StateStore& store, const RootKey& root_key, std::string_view idempotency_key) {
  auto raw = sql::optional_row(
      store.connection().query_single_row(task_by_key_sql, {root_key.view(), idempotency_key}, raw_task_of));
  if (!raw) return journal_failure(stage_read, raw.error());
  if (!*raw) return std::nullopt;
  auto task = decode(**raw);
  if (!task) return journal_refusal(journal_invalid_stored_data, std::move(task.error()));
  return std::optional<StoredOperationTask>(std::move(*task));
}

std::expected<std::vector<std::string>, StoreError> load_operation_dependencies(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id) {
  auto dependencies = read_dependencies(store, root_key.view(), operation_id.view());
  if (!dependencies) return journal_failure(stage_read, dependencies.error());
  return std::move(*dependencies);
}

std::expected<void, StoreError> check_stored_operation_task(const StoredOperationTask& task,
                                                            std::span<const std::string> dependencies) {
  if (!family_follows_intent(task)) {
    return journal_refusal(journal_invalid_stored_data, "executor family does not follow the intent");
  }
  auto rebuilt = rebuild_operation_definition(task, {dependencies.begin(), dependencies.end()});
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return {};
}

std::expected<OperationDefinition, StoreError> rebuild_operation_definition(const StoredOperationTask& task,
                                                                           std::vector<std::string> dependencies) {
  auto definition = rebuild(task, std::move(dependencies));
  if (!definition) return journal_refusal(journal_invalid_stored_data, std::move(definition.error()));
  return std::move(*definition);
}

std::expected<std::optional<OperationDefinition>, StoreError> load_operation_with_dependencies(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto task = load_operation_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::nullopt;
  auto dependencies = load_operation_dependencies(store, root_key, operation_id);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  auto definition = rebuild_operation_definition(**task, std::move(*dependencies));
  if (!definition) return std::unexpected(std::move(definition.error()));
  return std::optional<OperationDefinition>(std::move(*definition));
}

std::expected<std::uint64_t, StoreError> load_placeholder_binding_generation(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const OperationId& operation_id) {
  auto definition = load_operation_with_dependencies(store, root_key, operation_id);
  if (!definition) return std::unexpected(std::move(definition.error()));
  if (!*definition) return journal_refusal(journal_invalid_stored_data, "placeholder task is missing");
  if ((*definition)->intent() != OperationIntent::create_placeholder) {
    return journal_refusal(journal_invalid_stored_data, "task is not a create_placeholder task");
  }
  const auto* bound = std::get_if<PlaceholderMaterializationPayload>(&(*definition)->payload());
  if (bound == nullptr) return std::uint64_t{0};
  return bound->binding.identity_generation.value;
}

std::expected<std::optional<JournalTask>, StoreError> load_journal_task(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id) {
  constexpr std::string_view malformed_row = "malformed journal row";
  auto raw = read_raw(store, root_key.view(), operation_id.view());
  if (!raw) return std::unexpected(store_row_failure(StoreOperation::load, raw.error(), malformed_row));
  if (!*raw) return std::nullopt;
  auto dependencies = read_dependencies(store, root_key.view(), operation_id.view());
  if (!dependencies) {
    return std::unexpected(store_row_failure(StoreOperation::load, dependencies.error(), malformed_row));
  }
  auto task = decode(**raw);
  if (!task) return broken_stored_data(std::move(task.error()));
  if (!family_follows_intent(*task)) return broken_stored_data("executor family does not follow the intent");
  auto definition = rebuild(*task, std::move(*dependencies));
  if (!definition) return broken_stored_data(std::move(definition.error()));
  return std::optional<JournalTask>(
      JournalTask{std::move((*raw)->plan_id), std::move(*definition), (*raw)->created_order});
}

std::expected<JournalTask, StoreError> read_operation_task(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  auto task = read_in_one_transaction<std::optional<JournalTask>>(
      store, [&] { return load_journal_task(store, root_key, operation_id); });
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(StoreError::not_found("operation task"));
  return std::move(**task);
}

}  // namespace velmora::core
