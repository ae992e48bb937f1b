#pragma once

// Whether a file creation is settled although the folders above the new
// file were renamed after it. Reads only.

#include <expected>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): the placement under renamed ancestors is not
// proven yet: no.
std::expected<bool, StoreError> create_echo_placement_settled(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id);

}  // namespace velmora::core
