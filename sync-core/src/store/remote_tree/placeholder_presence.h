#pragma once

// Reading the stored placeholder presence word of an item's runtime state.

#include <expected>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "store/db/store_error.h"

namespace velmora::core {

// "missing" and "present", exactly; any other text is invalid stored data.
std::expected<PlaceholderPresence, StoreError> parse_placeholder_presence(std::string_view text);

}  // namespace velmora::core
