#pragma once

// The dependency list a remote mutation handed off from a local plan must
// carry: each of the plan's own dependencies replaced by the operation that
// actually finished its work.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "operation/identifier.h"
#include "store/db/state_store.h"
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

// Stand-in: answers no. Recognising a completed namespace undo of an echo
// needs the restoration records of the journal, which do not exist yet; a
// dependency so reverted must then succeed on its own terms. Reads nothing.
std::expected<bool, StoreCheckFailure> echo_restored_by_namespace_undo(StateStore& store, const RootKey& root_key,
                                                                       std::string_view operation_id);

}  // namespace velmora::core
