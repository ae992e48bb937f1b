#include "preservation/reveal.h"

#include "path_text.h"
#include "preservation/native_operations.h"
#include "raw/api/files.h"
#include "raw/api/shell.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;
constexpr std::uint8_t open_failed = 7;

using Refusal = std::unexpected<std::uint8_t>;

bool drive_form(std::u16string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == u':' && path[2] == u'\\';
}

// "\\server\share…" with both parts present.
bool unc_form(std::u16string_view path) {
  if (path.size() < 2 || path[0] != u'\\' || path[1] != u'\\') return false;
  const auto parts = split_at_backslashes(path.substr(2));
  return parts.size() >= 2 && !parts[0].empty() && !parts[1].empty();
}

struct Apartment {
  // CoUninitialize balances only an initialisation this call made.
  bool entered = false;
  ~Apartment() {
    if (entered) win::CoUninitialize();
  }
};

// The parent of an absolute path, component by component.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& piece : split_at_backslashes(path))
    if (!piece.empty()) parts.push_back(std::move(piece));
  return parts;
}

}  // namespace

std::expected<std::u16string, std::uint8_t> shell_display_path(std::string_view path) {
  const auto wide = utf16_from_utf8(path);
  if (!wide || wide->find(u'\0') != std::u16string::npos) return Refusal(platform_operation_failed);
  const std::u16string_view text(*wide);
  if (text.starts_with(u"\\\\?\\")) {
    const std::u16string_view rest = text.substr(4);
    if (rest.size() >= 4 && equal_ignoring_ascii_case(rest.substr(0, 4), std::u16string_view(u"UNC\\"))) {
      const std::u16string shown = u"\\\\" + std::u16string(rest.substr(4));
      if (unc_form(shown)) return shown;
      return Refusal(platform_operation_failed);
    }
    if (drive_form(rest)) return std::u16string(rest);
    return Refusal(platform_operation_failed);
  }
  if (text.starts_with(u"\\\\.\\")) return Refusal(platform_operation_failed);
  if (drive_form(text) || unc_form(text)) return std::u16string(text);
  return Refusal(platform_operation_failed);
}

std::uint8_t reveal_in_explorer(std::string_view path) {
  const auto shown = shell_display_path(path);
  if (!shown) return shown.error();
  Apartment apartment;
  const win::HRESULT entered = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  if (entered == win::RPC_E_CHANGED_MODE) {
    // The thread already lives in another apartment: use it as it is.
  } else if (entered < 0) {
    return platform_unavailable;
  } else {
    apartment.entered = true;
  }
  const win::PIDLIST_ABSOLUTE list = win::ILCreateFromPathW(shown->c_str());
  if (list == nullptr) return platform_operation_failed;
  const win::HRESULT opened = win::SHOpenFolderAndSelectItems(list, 0, nullptr, 0);
  win::ILFree(list);
  return opened < 0 ? platform_operation_failed : success;
}

std::uint8_t launch_explorer_on_folder(std::string_view folder) {
  std::u16string windir(32768, u'\0');
  const win::DWORD length = win::GetEnvironmentVariableW(u"WINDIR", windir.data(), 32768);
  if (length == 0 || length >= 32768) return platform_unavailable;
  windir.resize(length);
  while (!windir.empty() && windir.back() == u'\\') windir.pop_back();
  const std::u16string program = windir + u"\\explorer.exe";
  if (!drive_form(program) && !unc_form(program)) return platform_unavailable;
  const win::DWORD attributes = win::GetFileAttributesW(program.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || (attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return platform_unavailable;
  const auto argument = utf16_from_utf8(folder);
  if (!argument || argument->find(u'\0') != std::u16string::npos) return platform_operation_failed;
  // The folder is the only argument, quoted; a quote inside it could split it.
  if (argument->find(u'"') != std::u16string::npos) return platform_operation_failed;
  std::u16string command = u"\"" + program + u"\" \"" + *argument + u"\"";
  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  win::PROCESS_INFORMATION process{};
  if (win::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, win::FALSE, win::CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &process) == win::FALSE)
    return platform_operation_failed;
  close_handle(process.hThread);
  close_handle(process.hProcess);
  return success;
}

namespace {

std::uint8_t reveal_current_path(OpenedSource& source, bool strict) {
  const auto path = source.current_final_path(!strict);
  if (!path) return 0;
  return reveal_in_explorer(*path) == success ? 2 : 1;
}

}  // namespace

std::uint8_t reveal_target_in_explorer(OpenedSource& source) { return reveal_current_path(source, true); }

std::uint8_t reveal_target_in_explorer_relaxed(OpenedSource& source) { return reveal_current_path(source, false); }

std::uint8_t reveal_recovered_files_folder(const PreservationRoot& root, const RootBinding& binding,
                                           std::string_view folder_path, const core::PlatformKey& expected_key) {
  if (!(binding == root.binding)) return stale_action;
  {
    auto handle = open_handle_for_identity(root.root_path);
    if (!handle) return open_failed;
    if (verify_sync_root_handle(root, handle->get()) != success) return stale_action;
    const auto registered = is_registered_sync_root_folder(handle->get(), root.binding);
    if (!registered || !*registered) return stale_action;
  }
  {
    auto handle = open_handle_for_identity(root.parent_path);
    if (!handle) return open_failed;
    if (const std::uint8_t code = verify_recovery_parent_handle(root, handle->get()); code != success) return code;
  }
  auto parts = components_of(folder_path);
  const bool absolute = shell_display_path(folder_path).has_value();
  if (!absolute || parts.size() < 2) return stale_action;
  parts.pop_back();
  if (parts != components_of(root.parent_path)) return stale_action;
  {
    auto handle = open_handle_for_identity(folder_path);
    if (!handle) return open_failed;
    const auto plain = is_plain_folder(handle->get());
    const auto key = platform_key_of_handle(handle->get());
    if (!plain || !*plain || !key || *key != expected_key) return stale_action;
  }
  return launch_explorer_on_folder(folder_path);
}

std::uint8_t reveal_preserved_item(const PreservationRoot& root, const DestinationFolderReference& folder,
                                   const RootBinding& binding) {
  std::string path;
  {
    auto handle = open_recorded_destination_folder(root, folder, binding);
    if (!handle) return handle.error();
    auto final_path = query_final_path(handle->get());
    if (!final_path) return 4;
    path = std::move(*final_path);
  }
  return launch_explorer_on_folder(path);
}

}  // namespace velmora::windows
