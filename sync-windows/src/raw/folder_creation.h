#pragma once

#include <string>

namespace velmora::windows {

// Creates the folder and any missing folder above it; true when the folder
// exists afterwards (made here or already there).
bool create_folder_and_parents(const std::u16string& path);

}  // namespace velmora::windows
