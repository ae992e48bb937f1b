#pragma once

// Where a chain of superseded local mutation plans ends: a plan may supersede
// an earlier plan of the same object, which may itself supersede another.
// Certifying a plan needs to know whether the chain ends in a namespace
// change and which kind of namespace event that was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The only two answers a chain can give: a namespace plan is planned from a
// move or a rename. A caller that needs another kind (a delete, say) has no
// answer to compare with and must refuse.
enum class NamespaceEventKind : std::uint8_t { moved, renamed };
std::string_view word(NamespaceEventKind kind) noexcept;  // "moved", "renamed"

// The failure reasons as callers record them.
enum class SupersessionChainFailure : std::uint8_t {
  inconsistent = 1,   // a missing or foreign row, a mismatch, a cycle, a chain too long
  store_failure = 4,  // the database failed; its error is not passed on
};

inline constexpr int max_supersession_chain_plans = 16;

// Follows `plan`'s supersession (the plan of task `plan_operation_id`) back
// through at most 16 plans of the same object, authority generation, identity
// generation and lane, each ending before the next began and planned from its
// own journal entries, until a namespace plan answers with the kind of its
// latest move or rename (the first listed on a tie). None when `plan`
// supersedes nothing. Reads only, inside the caller's transaction.
std::expected<std::optional<NamespaceEventKind>, SupersessionChainFailure> resolve_supersession_namespace_kind(
    StateStore& store, const RootKey& root_key, const OperationId& plan_operation_id, const EncodedPayload& plan);

}  // namespace velmora::core
