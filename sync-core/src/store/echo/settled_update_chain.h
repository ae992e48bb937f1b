#pragma once

// Whether the content updates that continue a file-update echo, through at
// least one acknowledged rename or move, reached a fully settled state.
// Reads only.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What a bound update's successor object must be after its rename: still
// present and in step with its link, runtime state and tree item, or
// replaced since.
enum class BoundUpdateMode : std::uint8_t { present, replaced };

// True when the update's content, carried to a new object by a completed
// replacement bind that still holds, was settled by exactly one later
// acknowledged rename or move of that object, every rename or move between
// the two proven once by its own echo (a local rename called off before it
// happened is skipped). An unplanned rename makes it false. Failures of the
// bind check pass through; a failing read is {load, sqlite}.
std::expected<bool, StoreError> bound_update_namespace_settled(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id, BoundUpdateMode mode);

// True when the bound update above settled in present mode, or when a chain
// of responded, echoed content updates of the echo's object and item (by
// revision, at most 32 deep), with at least one natively acknowledged rename
// or move between two of them, ends in an update whose receipt, runtime
// state, object, link and tree item all hold exactly its result. A failing
// read is {load, sqlite}; failures of the bound check pass through.
std::expected<bool, StoreError> settled_update_chain_proven(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
