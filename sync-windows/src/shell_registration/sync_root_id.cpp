#include "shell_registration/sync_root_id.h"

#include <cstdio>
#include <vector>

#include "model/digest.h"
#include "raw/api/registry.h"
#include "raw/api/security.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::string_view id_prefix = "Velmora Desktop!";
constexpr std::string_view handler_tag = "Velmora Desktop SyncRoot custom-state handler v1";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

win::HRESULT hresult_of_code(win::LONG code) {
  if (code <= 0) return code;
  return static_cast<win::HRESULT>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

std::expected<std::string, win::HRESULT> current_user_sid_text() {
  win::HANDLE token = nullptr;
  if (win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token) == win::FALSE)
    return std::unexpected(hresult_of_code(static_cast<win::LONG>(win::GetLastError())));
  struct Close {
    win::HANDLE token;
    ~Close() { win::CloseHandle(token); }
  } close{token};
  win::DWORD size = 0;
  (void)win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size);
  if (size < 16 || size > 65536) return std::unexpected(invalid_data_hr);
  std::vector<std::uint64_t> buffer((size + 7) / 8, 0);
  if (win::GetTokenInformation(token, win::TokenUser, buffer.data(), static_cast<win::DWORD>(buffer.size() * 8), &size) ==
      win::FALSE)
    return std::unexpected(hresult_of_code(static_cast<win::LONG>(win::GetLastError())));
  const auto* user = reinterpret_cast<const win::TOKEN_USER*>(buffer.data());
  win::LPWSTR text = nullptr;
  if (win::ConvertSidToStringSidW(user->User.Sid, &text) == win::FALSE)
    return std::unexpected(hresult_of_code(static_cast<win::LONG>(win::GetLastError())));
  const std::u16string_view units(text);
  auto decoded = utf8_from_utf16(units);
  win::LocalFree(text);
  if (!decoded) return std::unexpected(no_unicode_translation_hr);
  return std::move(*decoded);
}

std::string format_sync_root_id(std::string_view sid_text, const RegistrationTag& tag) {
  std::string id(id_prefix);
  id.append(sid_text);
  id.push_back('!');
  id.append(core::hex_lower(tag));
  return id;
}

win::GUID custom_state_handler_clsid(std::string_view sync_root_id) {
  std::string input(handler_tag);
  input.push_back('\0');
  input.append(sync_root_id);
  const auto d = core::sha256(std::string_view(input));
  win::GUID guid{};
  guid.Data1 = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  guid.Data2 = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
  guid.Data3 = static_cast<std::uint16_t>((((d[6] & 0x0F) | 0x50) << 8) | d[7]);
  guid.Data4[0] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) guid.Data4[i] = d[8 + i];
  return guid;
}

std::string format_guid_text(const win::GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::expected<void, win::HRESULT> check_machine_sync_root_key_absent(const RegistrationTag& tag) {
  const auto sid = current_user_sid_text();
  if (!sid) return std::unexpected(sid.error());
  std::string path(sync_root_manager_path);
  path.push_back('\\');
  path.append(format_sync_root_id(*sid, tag));
  const auto wide = utf16_from_utf8(path);
  if (!wide) return std::unexpected(invalid_data_hr);
  win::HKEY key = nullptr;
  const win::LSTATUS status =
      win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, wide->c_str(), 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key);
  if (status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND) ||
      status == static_cast<win::LSTATUS>(win::ERROR_PATH_NOT_FOUND))
    return {};
  if (status != 0) return std::unexpected(hresult_of_code(status));
  win::RegCloseKey(key);
  return std::unexpected(invalid_data_hr);
}

std::string strip_verbatim_prefix(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) {
    std::string out("\\\\");
    out.append(path.substr(8));
    return out;
  }
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool same_sync_root_path(std::string_view a, std::string_view b) {
  return equal_ignoring_ascii_case(strip_verbatim_prefix(a), strip_verbatim_prefix(b));
}

}  // namespace velmora::windows
