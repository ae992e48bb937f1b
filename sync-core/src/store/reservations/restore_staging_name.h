#pragma once

// The hidden name a restore writes the file under before it takes its final
// name (a change of letter case alone cannot be made in one rename on a
// case-insensitive volume).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

inline constexpr std::string_view restore_staging_prefix = ".velmora-restore-";

// The prefix and the 12 bytes as 24 lower-case hexadecimal digits.
std::string restore_staging_name(std::span<const std::uint8_t, 12> identity);

}  // namespace velmora::core
