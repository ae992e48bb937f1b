#pragma once

// Whether the user's undo of a namespace echo has run to its end, which
// releases the work that waited on the undone change. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the namespace undo planned for the operation's echo (the metadata
// task "namespace-undo:" + the echo's operation) had its relocation
// committed by the writer on its latest, successful, leased attempt: the
// journal's `namespace_undo_completed`. No when the operation has no echo.
std::expected<bool, StoreError> release_pending_dependents(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id);

}  // namespace velmora::core
