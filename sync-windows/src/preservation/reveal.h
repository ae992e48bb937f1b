#pragma once

// Showing a preserved copy, a recovered-files folder or a synchronised item
// in Explorer: selected in its folder through the shell, or a folder opened
// in a new Explorer window. Nothing is shown unless the checks before it
// proved the recorded item. Results are preservation failure codes, 255 for
// success.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "preservation/root_context.h"
#include "scanner_identity/opened_source.h"

namespace velmora::windows {

// The path in the form the shell accepts: "\\?\C:\…" as "C:\…" and
// "\\?\UNC\srv\share\…" as "\\srv\share\…"; other verbatim and device
// forms are refused (12).
std::expected<std::u16string, std::uint8_t> shell_display_path(std::string_view path);

// 255 shown; 11 no COM apartment could be set up; 12 any other failure.
std::uint8_t reveal_in_explorer(std::string_view path);
// 255 started; 11 Explorer cannot be located under WINDIR; 12 start failed.
std::uint8_t launch_explorer_on_folder(std::string_view folder);

// Shows an opened source's current final path selected, after re-checking
// it (strictly or relaxed): 0 when it yields no path, 2 shown, 1 showing
// failed.
std::uint8_t reveal_target_in_explorer(OpenedSource& source);
std::uint8_t reveal_target_in_explorer_relaxed(OpenedSource& source);

// Starts Explorer on a recovered-files folder beside the root, after the
// root, its parent and the folder's key are proven (10 for a stale request,
// 7 when a folder cannot be opened).
std::uint8_t reveal_recovered_files_folder(const PreservationRoot& root, const RootBinding& binding,
                                           std::string_view folder_path, const core::PlatformKey& expected_key);
// Starts Explorer on a destination folder recorded inside the root.
std::uint8_t reveal_preserved_item(const PreservationRoot& root, const DestinationFolderReference& folder,
                                   const RootBinding& binding);

}  // namespace velmora::windows
