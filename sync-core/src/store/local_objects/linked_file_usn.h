#pragma once

// Keeps a linked file object's observed USN in step after the system's own
// write to the file, so that write is not later taken for a user change.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Moves the observed USN of the item's one clean, present file object forward
// to `new_usn`, provided the object still has `platform_key` at
// `identity_generation`, is of `current_size` and sits at the USN its link
// last validated. True when it moved, and when the item has no non-replaced
// object at all; false when two or more objects claim the item or the object
// does not match. A negative USN, generation or size is refused as invalid
// input (only once an object was counted). Writes inside the caller's
// transaction only.
std::expected<bool, StoreError> advance_linked_file_observed_usn(StateStore& store, const RootKey& root_key,
                                                                 std::string_view item_id,
                                                                 const PlatformKey& platform_key,
                                                                 std::int64_t identity_generation,
                                                                 std::int64_t new_usn, std::int64_t current_size);

}  // namespace velmora::core
