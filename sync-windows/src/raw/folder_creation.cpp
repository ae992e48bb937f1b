#include "raw/folder_creation.h"

#include "raw/api/api.h"

namespace velmora::windows {

bool create_folder_and_parents(const std::u16string& path) {
  if (win::CreateDirectoryW(path.c_str(), nullptr) != win::FALSE) return true;
  const win::DWORD error = win::GetLastError();
  if (error == win::ERROR_ALREADY_EXISTS) return true;
  if (error != win::ERROR_PATH_NOT_FOUND && error != win::ERROR_FILE_NOT_FOUND) return false;
  const std::size_t cut = path.find_last_of(u'\\');
  if (cut == std::u16string::npos || cut == 0 || path[cut - 1] == u':' || path[cut - 1] == u'\\') return false;
  if (!create_folder_and_parents(path.substr(0, cut))) return false;
  return win::CreateDirectoryW(path.c_str(), nullptr) != win::FALSE || win::GetLastError() == win::ERROR_ALREADY_EXISTS;
}

}  // namespace velmora::windows
