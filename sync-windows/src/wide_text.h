#pragma once

// Conversions between the UTF-8 text the engine keeps and the UTF-16 units
// the platform speaks. Strict forms refuse what does not convert exactly.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::windows {

// Nothing when the units hold an unpaired surrogate.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);
// Unpaired surrogates become U+FFFD.
std::string utf8_from_utf16_lossy(std::u16string_view units);
// Nothing when the bytes are not well-formed UTF-8.
std::optional<std::u16string> utf16_from_utf8(std::string_view text);

// The units up to the first zero unit, looking at no more than `limit`
// units; nothing when no zero unit comes within the limit.
std::optional<std::u16string_view> units_to_terminator(const char16_t* units, std::size_t limit);

}  // namespace velmora::windows
