#pragma once

// Settling a small file update at once when its upload completes, before
// the echo of the change arrives.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): always the unavailable failure, writing nothing.
// The early settlement moves the echo, object, runtime state and tree row of
// the updated item together; until it exists, completing a parked upload of
// such an update is refused and the attempt stays parked for its echo.
std::expected<void, StoreError> settle_echoed_file_update(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id);

}  // namespace velmora::core
