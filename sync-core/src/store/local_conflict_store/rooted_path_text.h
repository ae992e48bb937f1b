#pragma once

// A scope's '/'-rooted path text split into its checked components.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

enum class RootedPathRefusal : std::uint8_t { not_rooted, trailing_separator, invalid_component };
std::string_view word(RootedPathRefusal refusal) noexcept;

// "/" alone is the root (no components); every other text starts with '/',
// does not end with one, and each piece between separators is a valid name
// component. Anything else is refused.
std::expected<std::vector<std::string>, RootedPathRefusal> parse_rooted_path_text(std::string_view text);

}  // namespace velmora::core
