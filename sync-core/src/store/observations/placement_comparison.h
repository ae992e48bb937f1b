#pragma once

#include <string_view>

namespace velmora::core {

// True when two stored placement documents name the same stable parent and
// component and differ in their collision key alone. Unreadable documents,
// or documents differing in anything else (or in nothing), answer false.
bool placements_differ_only_in_collision_key(std::string_view a, std::string_view b);

// True when both documents name the same stable parent and the
// destination's component is a temporary-file name: the first rename of an
// office editor's save. Unreadable documents answer false.
bool is_temporary_file_rename(std::string_view source, std::string_view destination);

}  // namespace velmora::core
