#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::windows {

enum class NameComparison : std::uint8_t { equal, not_equal, failed = 2 };

// Ordinal comparison that ignores case, as the platform compares names.
NameComparison names_equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace velmora::windows
