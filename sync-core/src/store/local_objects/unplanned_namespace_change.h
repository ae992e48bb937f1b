#pragma once

// Whether an unplanned local rename or move of an echo's object is
// explained: the user renamed or moved the file after its content had
// settled, so the echo's follow-up checks may go on comparing it. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True at once when the echo's object is not present (or there is no echo)
// or its last observation is not an unplanned rename or move. Otherwise the
// object's newest reconciled content echo on its base must be proven:
// a creation by its backing snapshot, an update by its settlement. A failed
// read is {load, sqlite}; the called proofs pass theirs on.
std::expected<bool, StoreError> unplanned_namespace_change_explained(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id);

}  // namespace velmora::core
