#pragma once

// Name reservations owned by remote items.

#include <expected>
#include <string_view>

#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

// Replaces the item's only name reservation by one for its current tree
// name under its tree parent. Writes inside the caller's transaction only.
std::expected<void, StoreError> reserve_item_namespace(StateStore& store, std::string_view root_key,
                                                      std::string_view item_id);

}  // namespace velmora::core
