#pragma once

// Whether a local object has already been replaced by a newer one.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when a replacement lane leads from the object to a successor. A failed
// read is the load failure.
std::expected<bool, StoreError> local_object_replaced_by_successor(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& object);

}  // namespace velmora::core
