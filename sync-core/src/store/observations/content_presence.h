#pragma once

// The stored content presence word of an item's runtime state.

#include <expected>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "store/db/store_error.h"

namespace velmora::core {

// "online_only", "partially_resident", "resident"; any other text is broken
// stored data.
std::expected<ContentPresence, StoreError> parse_content_presence(std::string_view text);

}  // namespace velmora::core
