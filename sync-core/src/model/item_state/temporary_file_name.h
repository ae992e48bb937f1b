#pragma once

#include <string_view>

namespace velmora::core {

// True when the name (compared without regard to ASCII case) is one that
// editors and downloaders use for transient files: exactly eight hexadecimal
// digits; ending in ".tmp", ".temp", ".swp", ".swo", ".part" or ".crdownload";
// starting with "~$", "~wrl" or "~wrd"; or starting with ".~lock." and ending
// in "#". The empty name is not temporary.
bool is_temporary_file_name(std::string_view name) noexcept;

}  // namespace velmora::core
