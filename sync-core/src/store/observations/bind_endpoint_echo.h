#pragma once

// Whether the echo on a bind obligation's old object at its current sequence
// targets the obligation's item at the object's current placement. Stand-in
// until the observation journal's endpoint reads exist: answers no, reading
// nothing, so a lane that moved to another old object is never accepted on
// this proof.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

std::expected<bool, StoreError> find_bind_endpoint_echo(StateStore& store, const RootKey& root_key,
                                                        const OperationId& file_update_operation_id, bool relaxed);

}  // namespace velmora::core
