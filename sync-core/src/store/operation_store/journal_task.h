#pragma once

// Reading operation tasks back: one `operation_tasks` row decoded into its
// values (a stored text the writer could never have produced is refused),
// the task's dependency list, and the definition rebuilt from both through
// the model's builder, so a stored task that no longer passes the checks of
// a fresh plan never loads as a definition.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "model/operation/payload.h"
#include "model/operation/vocabulary.h"
#include "model/remote_apply/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One task row, decoded. The executor family stays as stored: only
// `check_stored_operation_task` holds it against the intent.
struct StoredOperationTask {
  std::string operation_id;
  std::vector<std::string> source_event_ids;
  std::vector<std::string> affected_identities;
  std::optional<std::uint64_t> expected_revision;
  std::vector<std::string> preconditions;
  OperationIntent intent = OperationIntent::upsert_metadata;
  std::string executor_family;
  OperationPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  OperationDurability durability = OperationDurability::durable;
  std::string idempotency_key;
  OperationLane priority = OperationLane::p4_background;
  std::uint64_t generation = 0;

  friend bool operator==(const StoredOperationTask&, const StoredOperationTask&) = default;
};

// The stored-text parsers of the journal; any other text is the journal
// failure "invalid_stored_data".
std::expected<OperationIntent, StoreError> parse_operation_intent(std::string_view text);
std::expected<OperationLane, StoreError> parse_operation_lane(std::string_view text);
std::expected<AttemptState, StoreError> parse_attempt_state(std::string_view text);

// All of these read inside the caller's transaction. None when the root has
// no such task; a failed query is "sqlite" at "recovery".
std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 const OperationId& operation_id);

// The root's task stored under this idempotency key; a failed query is
// "sqlite" at "read".
std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task_by_idempotency_key(
    StateStore& store, const RootKey& root_key, std::string_view idempotency_key);

// The task's dependencies in ascending byte order.
std::expected<std::vector<std::string>, StoreError> load_operation_dependencies(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id);

// The stored family must be the intent's, and the task must rebuild.
std::expected<void, StoreError> check_stored_operation_task(const StoredOperationTask& task,
                                                            std::span<const std::string> dependencies);

std::expected<OperationDefinition, StoreError> rebuild_operation_definition(const StoredOperationTask& task,
                                                                           std::vector<std::string> dependencies);

std::expected<std::optional<OperationDefinition>, StoreError> load_operation_with_dependencies(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id);

// The placeholder identity generation a create_placeholder task is bound to
// (0 when unbound); a missing task or another intent is "invalid_stored_data".
std::expected<std::uint64_t, StoreError> load_placeholder_binding_generation(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const OperationId& operation_id);

// A task rebuilt with the plan it was written under and its creation order,
// for the store operations that act on a task as a whole.
struct JournalTask {
  std::string plan_id;
  OperationDefinition definition;
  std::int64_t created_order = 0;
};

// Inside the caller's transaction; none when there is no such task. A row
// that does not decode, whose family is not its intent's, or that does not
// rebuild is invalid stored data.
std::expected<std::optional<JournalTask>, StoreError> load_journal_task(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id);

// The task read in a read transaction of its own that is rolled back (or in
// the caller's, when one is open). A missing operation is not-found.
std::expected<JournalTask, StoreError> read_operation_task(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id);

}  // namespace velmora::core
