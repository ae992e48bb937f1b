#pragma once

// A platform key kept as text (placement documents name their stable parent
// this way): 64 lower-case hexadecimal digits of a valid key.

#include <optional>
#include <string_view>

#include "model/item_state/identity.h"

namespace velmora::core {

// Nothing unless the text is exactly 64 lower-case hex digits whose bytes
// form a valid platform key of either kind.
std::optional<PlatformKey> parse_platform_key_hex(std::string_view text);

}  // namespace velmora::core
