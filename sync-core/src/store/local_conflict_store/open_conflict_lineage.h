#pragma once

// Whether a local object, or an object it replaced, is still the source of
// an open local conflict: content from such a lineage is not uploaded until
// the conflict has saved its original.

#include <expected>
#include <span>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Walks the replacement lanes from the object to its predecessors (at most
// 256 steps). Read-only, inside the caller's transaction.
std::expected<bool, StoreError> lineage_has_open_local_conflict(StateStore& store, std::string_view root_key,
                                                                std::span<const std::uint8_t> local_object_id);

}  // namespace velmora::core
