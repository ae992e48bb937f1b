#pragma once

// UTF-16 <-> UTF-8 for the simulator, and the upper-case folding that
// NTFS name comparison uses (one UTF-16 unit at a time).

#include <optional>
#include <string>
#include <string_view>

namespace velmora::winsim {

// Invalid UTF-16 (an unpaired surrogate) has no UTF-8 form.
std::optional<std::string> to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view utf8);

char16_t fold_unit(char16_t unit);
std::u16string fold(std::u16string_view text);
bool equal_folded(std::u16string_view a, std::u16string_view b);

}  // namespace velmora::winsim
