#pragma once

// Whether the content updates that continue a file-update echo, through at
// least one acknowledged rename or move, reached a fully settled state.
// Reads only.

#include <expected>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): update chains across renames are not proven yet:
// no.
std::expected<bool, StoreError> settled_update_chain_proven(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
