#pragma once

// What the local object store proves about a file-update echo whose file
// was replaced: that the content was carried on to new objects, or that the
// replacement went to the place a pending rename named. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): completed bind obligations carrying the echoed
// content on to new objects are not followed yet: no.
std::expected<bool, StoreError> file_update_echo_bind_targets(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id);

// STAND-IN (fails closed): the replacement lane is not matched against the
// pre-operation proposal's destination yet: no.
std::expected<bool, StoreError> echo_replacement_destination_placement(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id);

// Whether settled file-update echoes of the origin's item lead from the
// origin to the bind operation `bind_operation_id`, with the origin's object
// a replacement ancestor of the bind's new object.
// STAND-IN (fails closed): the chain from the echo to the bind is not walked
// yet: no.
std::expected<bool, StoreError> next_bind_after_echo_tail(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id,
                                                          const OperationId& bind_operation_id);

}  // namespace velmora::core
