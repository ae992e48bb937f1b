#pragma once

// Whether a targeted scan path is already covered by a path the reconciler
// service recorded: the recorded path itself or its parent folder.

#include <string_view>

namespace velmora::app {

// Compared component by component as the platform's parser splits paths:
// "\" and "/" separate (only "\" after a verbatim prefix), repeated
// separators, a trailing one and "." after the first component do not
// count, letter case does.
bool matches_path_or_parent(std::string_view recorded, std::string_view candidate);

}  // namespace velmora::app
