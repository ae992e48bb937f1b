// Creating folders by path.

#include "sim/state.h"

namespace velmora::win {

BOOL CreateDirectoryW(LPCWSTR path_name, LPSECURITY_ATTRIBUTES) {
  if (auto f = winsim::before_fault("CreateDirectoryW")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  winsim::State& s = winsim::state();
  std::lock_guard lock(s.mu);
  if (path_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto where = winsim::locate(s, path_name);
  if (!where || where->device) {
    SetLastError(where ? ERROR_ACCESS_DENIED : where.error());
    return FALSE;
  }
  if (where->exists) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  winsim::OpenRequest rq;
  rq.access = FILE_READ_ATTRIBUTES;
  rq.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  rq.disposition = CREATE_NEW;
  rq.backup = true;
  rq.directory_only = true;
  rq.create_directory = true;
  auto opened = winsim::open_located(s, *where, rq);
  if (!opened) {
    SetLastError(opened.error());
    return FALSE;
  }
  const auto key = reinterpret_cast<std::uintptr_t>(*opened);
  winsim::HandleEntry entry = std::move(s.handles.at(key));
  s.handles.erase(key);
  if (entry.file) winsim::close_open_file(s, *entry.file);
  return TRUE;
}

}  // namespace velmora::win
