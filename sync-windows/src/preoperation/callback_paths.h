#pragma once

// The paths that delete and rename callbacks name, as the platform gives
// them: volume-relative ("\Data\Sync\Docs\a.txt"), without the drive. These
// functions tell whether such a path lies below the sync root and which
// root-relative path it names. Pure text work; nothing is opened.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::windows {

using PathComponents = std::vector<std::string>;

// Splits at every '/' and '\'. Every piece must be a usable name: not empty,
// not "." or "..", under 256 UTF-16 units and at most 1024 bytes, not ending
// in a space or a dot, without control characters or any of "*:<>?|. One bad
// piece refuses the whole text.
std::optional<PathComponents> split_native_path_components(std::string_view text);

// The components of a sync-root path below its drive ("C:\Data\Sync" gives
// Data, Sync). The extended-length prefix "\\?\" is skipped; a drive root or
// any other form gives nothing.
std::optional<PathComponents> root_path_components(std::string_view root_path);

// The components of a callback path below the root, in the callback's own
// letter case; nothing for the root itself, a path above or beside it, or a
// path that breaks the component rules.
std::optional<PathComponents> components_below_root(const PathComponents& root, std::u16string_view callback_path);

// The same components joined with "\".
std::optional<std::string> relative_path_under_root(const PathComponents& root, std::u16string_view callback_path);

// True when some pair differs under the platform's ordinal comparison that
// ignores case; stops at the first differing pair.
bool components_differ_ignoring_case(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace velmora::windows
