// The simulated shell: COM apartments per thread, item lists, "show in
// folder" calls recorded, the process environment, and process creation
// recorded but never run.

#include <cstdlib>
#include <cstring>
#include <new>

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

Apartment& thread_apartment() {
  thread_local Apartment apartment;
  return apartment;
}

std::vector<std::u16string> Machine::shell_selections() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.shell_selections;
}

std::vector<ProcessRecord> Machine::process_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.process_log;
}

void Machine::set_environment(std::u16string name, std::optional<std::u16string> value) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (value)
    s.environment[std::move(name)] = std::move(*value);
  else
    s.environment.erase(name);
}

}  // namespace velmora::winsim

struct velmora::win::ITEMIDLIST {
  std::u16string path;
};

namespace velmora::win {

using winsim::State;
using winsim::state;

HRESULT CoInitializeEx(LPVOID, DWORD co_init) {
  if (auto f = winsim::before_fault("CoInitializeEx")) return static_cast<HRESULT>(f->value);
  const int model = (co_init & COINIT_APARTMENTTHREADED) ? 1 : 0;
  auto& a = winsim::thread_apartment();
  if (a.model >= 0 && a.model != model) return RPC_E_CHANGED_MODE;
  a.model = model;
  return ++a.count == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  auto& a = winsim::thread_apartment();
  if (a.count > 0 && --a.count == 0) a.model = -1;
}

PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR path) {
  if (auto f = winsim::before_fault("ILCreateFromPathW")) return reinterpret_cast<PIDLIST_ABSOLUTE>(f->value);
  if (path == nullptr) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mu);
  // The shell parses only a path it can find.
  auto where = winsim::locate(s, path);
  if (!where || !where->exists || where->device) return nullptr;
  return new (std::nothrow) ITEMIDLIST{path};
}

void ILFree(PIDLIST_ABSOLUTE list) { delete list; }

HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT, PCUITEMID_CHILD_ARRAY, DWORD) {
  if (auto f = winsim::before_fault("SHOpenFolderAndSelectItems")) return static_cast<HRESULT>(f->value);
  if (winsim::thread_apartment().count == 0) return CO_E_NOTINITIALIZED;
  if (folder == nullptr) return E_INVALIDARG;
  State& s = state();
  std::lock_guard lock(s.mu);
  s.shell_selections.push_back(folder->path);
  return S_OK;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = name == nullptr ? s.environment.end() : s.environment.find(name);
  if (it == s.environment.end()) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::u16string& value = it->second;
  if (buffer == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(value.size());
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr) return INVALID_FILE_ATTRIBUTES;
  const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FILE_BASIC_INFO basic{};
  const BOOL read = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic));
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (read == FALSE) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return basic.FileAttributes;
}

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD creation_flags, LPVOID, LPCWSTR, STARTUPINFOW*, PROCESS_INFORMATION* process_information) {
  if (auto f = winsim::before_fault("CreateProcessW")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  s.process_log.push_back({application ? std::u16string(application) : std::u16string(),
                           command_line ? std::u16string(command_line) : std::u16string(), creation_flags});
  if (process_information != nullptr) {
    // Never run: the process and thread handles are plain events.
    winsim::HandleEntry process;
    process.kind = winsim::HandleEntry::Kind::event;
    process.signalled = std::make_shared<bool>(true);
    winsim::HandleEntry thread = process;
    process_information->hProcess = winsim::add_handle(s, std::move(process));
    process_information->hThread = winsim::add_handle(s, std::move(thread));
    process_information->dwProcessId = 7000 + static_cast<DWORD>(s.process_log.size());
    process_information->dwThreadId = 0;
  }
  return TRUE;
}

}  // namespace velmora::win
