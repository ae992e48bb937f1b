#pragma once

// Recognising a definition that repeats a stored task. Planners persist the
// same operations again after a crash or a re-plan; the journal writes
// nothing for a repetition and refuses a definition that reuses a stored
// task's operation id or idempotency key for something else. "The same" is
// the operation fingerprint, widened by a few re-plans that do not change
// what the operation does. Everything runs inside the caller's transaction.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_task.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The fingerprint of the definition the task rebuilds into with these
// dependencies (the payload encoded again, not taken from the stored text).
std::expected<Digest32, StoreError> stored_task_fingerprint(const StoredOperationTask& task,
                                                            std::span<const std::string> dependencies);

// The stored task that both the operation id and the idempotency key lead
// to; none when neither leads to one; "idempotency_fingerprint_mismatch"
// when only one does or they lead to different tasks.
std::expected<std::optional<StoredOperationTask>, StoreError> find_stored_operation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::string_view idempotency_key);

// A plan re-run that adds dependencies to a task first written without them,
// while its attempt 0 is untouched and its plan is this one.
std::expected<bool, StoreError> adopts_plan_operation(StateStore& store, const RootKey& root_key,
                                                      std::string_view plan_id, const StoredOperationTask& stored,
                                                      std::size_t stored_dependency_count,
                                                      const OperationDefinition& definition);

// A local observation re-planned from a newer event: equal in everything but
// its one source event.
bool is_same_observation_replay(const StoredOperationTask& stored, std::span<const std::string> stored_dependencies,
                                const OperationDefinition& definition);

// The link and presence of a placeholder task's item while they still fit
// the task's revision and binding generation.
struct PlaceholderLinkFacts {
  std::string link_state;
  std::string placeholder_presence;

  friend bool operator==(const PlaceholderLinkFacts&, const PlaceholderLinkFacts&) = default;
};
std::expected<std::optional<PlaceholderLinkFacts>, StoreError> placeholder_link_facts(
    StateStore& store, const RootKey& root_key, const OperationDefinition& definition);

// Whether the stored task with the definition's id is that definition.
std::expected<bool, StoreError> stored_operation_matches_definition(StateStore& store, const RootKey& root_key,
                                                                    const OperationDefinition& definition);

// Whether `definition` (with fingerprint `fingerprint`) repeats `stored`
// under the rules of a plan-scoped insert or of any other insert.
std::expected<bool, StoreError> definition_repeats_stored_task(StateStore& store, const RootKey& root_key,
                                                               std::string_view plan_id, bool plan_scoped,
                                                               const StoredOperationTask& stored,
                                                               const OperationDefinition& definition,
                                                               const Digest32& fingerprint);

}  // namespace velmora::core
