#pragma once

// The dependency list a remote mutation handed off from a local plan must
// carry: each of the plan's own dependencies replaced by the operation that
// actually finished its work.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "model/operation/dispatch_failure.h"
#include "store/db/store_check_failure.h"

namespace velmora::core {

// For each dependency D of the source, ascending: "namespace-undo:D" when a
// completed namespace undo reverted D's echo; D's mutation operation when D
// handed off, its echo is echoed and the mutation's newest attempt
// succeeded; else D itself when D's newest attempt succeeded. Any other
// dependency, more than 128, an unbounded id or a duplicate after sorting is
// refused; a failing read is a store failure. Sorted and without duplicates.
std::expected<std::vector<std::string>, StoreCheckFailure> required_handoff_dependencies(
    StateStore& store, const RootKey& root_key, const OperationId& source_operation_id);

// The effective operations of the dependencies as above, one per dependency
// in ascending dependency-id order, unsorted and duplicates kept. More than
// 128 dependencies, an unbounded id or an unsatisfied dependency is
// `not_ready`; a failing read is `store`. Writes nothing.
std::expected<std::vector<std::string>, DispatchFailure> operation_dependencies_satisfied(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id);

// Whether a completed namespace undo reverted the echo of the operation.
std::expected<bool, StoreCheckFailure> echo_restored_by_namespace_undo(StateStore& store, const RootKey& root_key,
                                                                       std::string_view operation_id);

}  // namespace velmora::core
