#pragma once

// The state word of an item's platform link: "planned" until the placeholder
// is made, "present" while it stands, "unbound" once it was removed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::core {

enum class PlatformLinkState : std::uint8_t { planned = 0, present = 1, unbound = 2 };
std::string_view word(PlatformLinkState state) noexcept;
// None for a text outside the three words.
std::optional<PlatformLinkState> platform_link_state_from_word(std::string_view text) noexcept;

}  // namespace velmora::core
