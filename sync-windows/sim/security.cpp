// The simulated process token, SID texts, item owners, handle duplication
// and module path: the program runs as one user whose SID text the machine
// keeps, and every item belongs to that user unless a test gives it away.

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

// The binary form of a SID text "S-1-<authority>-<sub>-…".
std::optional<std::vector<std::uint8_t>> sid_bytes(std::u16string_view text) {
  const auto utf8 = to_utf8(text);
  if (!utf8 || !utf8->starts_with("S-1-")) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t at = 4;
  while (at <= utf8->size()) {
    const std::size_t end = std::min(utf8->find('-', at), utf8->size());
    if (end == at) return std::nullopt;
    parts.push_back(std::strtoull(utf8->substr(at, end - at).c_str(), nullptr, 10));
    at = end + 1;
  }
  if (parts.empty() || parts.size() > 16) return std::nullopt;
  std::vector<std::uint8_t> bytes{1, static_cast<std::uint8_t>(parts.size() - 1)};
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(parts[0] >> shift));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto sub = static_cast<std::uint32_t>(parts[i]);
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(sub >> (8 * b)));
  }
  return bytes;
}

std::u16string sid_text(const std::uint8_t* sid) {
  const std::uint8_t count = sid[1];
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint32_t sub = 0;
    std::memcpy(&sub, sid + 8 + 4 * i, 4);
    text += "-" + std::to_string(sub);
  }
  return to_utf16(text);
}

void Machine::set_owner(std::u16string_view path, std::u16string sid) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || !where->exists) throw std::runtime_error("set_owner: no such item");
  auto node = node_for(s, *where->volume, where->rel());
  if (!node) throw std::runtime_error("set_owner: no such item");
  node->owner = std::move(sid);
}

void Machine::set_user_sid(std::u16string sid) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.user_sid = std::move(sid);
}

std::u16string Machine::user_sid() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.user_sid;
}

void Machine::set_program_path(std::u16string path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.program_path = std::move(path);
}

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::State;
using winsim::state;

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

BOOL OpenProcessToken(HANDLE process_handle, DWORD, PHANDLE token_handle) {
  if (auto f = winsim::before_fault("OpenProcessToken")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  if (token_handle == nullptr || process_handle != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token_handle = winsim::add_handle(s, winsim::HandleEntry::of_kind(winsim::HandleEntry::Kind::token));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token_handle, TOKEN_INFORMATION_CLASS information_class, LPVOID information,
                         DWORD information_length, PDWORD return_length) {
  if (auto f = winsim::before_fault("GetTokenInformation")) {
    SetLastError(f->last_error);
    if (return_length && f->reply) *return_length = static_cast<DWORD>(f->reply->size());
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto* entry = winsim::find_handle(s, token_handle);
  if (entry == nullptr || entry->kind != winsim::HandleEntry::Kind::token ||
      (information_class != TokenUser && information_class != TokenOwner)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto sid = winsim::sid_bytes(s.user_sid);
  if (!sid) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // The token's default owner is its user: new items belong to them.
  const std::size_t head = information_class == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
  const DWORD needed = static_cast<DWORD>(head + sid->size());
  if (return_length) *return_length = needed;
  if (information == nullptr || information_length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (information_class == TokenOwner) {
    auto* bytes = static_cast<std::uint8_t*>(information) + head;
    std::memcpy(bytes, sid->data(), sid->size());
    static_cast<TOKEN_OWNER*>(information)->Owner = bytes;
    return TRUE;
  }
  auto* user = static_cast<TOKEN_USER*>(information);
  auto* bytes = static_cast<std::uint8_t*>(information) + sizeof(TOKEN_USER);
  std::memcpy(bytes, sid->data(), sid->size());
  user->User.Sid = bytes;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* string_sid) {
  if (auto f = winsim::before_fault("ConvertSidToStringSidW")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  if (sid == nullptr || string_sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string text = winsim::sid_text(static_cast<const std::uint8_t*>(sid));
  auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *string_sid = out;
  return TRUE;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE object_type, DWORD security_info, PSID* owner, PSID* group,
                      void** dacl, void** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (auto f = winsim::before_fault("GetSecurityInfo")) return static_cast<DWORD>(f->value);
  if (group) *group = nullptr;
  if (dacl) *dacl = nullptr;
  if (sacl) *sacl = nullptr;
  if (owner) *owner = nullptr;
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, handle);
  if (!open || !open->node) return ERROR_INVALID_HANDLE;
  const bool want_owner = (security_info & OWNER_SECURITY_INFORMATION) != 0;
  const bool want_dacl = (security_info & DACL_SECURITY_INFORMATION) != 0;
  if (object_type != SE_FILE_OBJECT || security_info == 0 ||
      (security_info & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0 || descriptor == nullptr ||
      (want_owner && owner == nullptr) || (want_dacl && dacl == nullptr))
    return ERROR_INVALID_PARAMETER;
  // Reading a descriptor needs READ_CONTROL, as on NTFS.
  if ((open->access & READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;
  std::vector<std::uint8_t> sid;
  if (want_owner) {
    auto bytes = winsim::sid_bytes(open->node->owner.empty() ? s.user_sid : open->node->owner);
    if (!bytes) return ERROR_INVALID_DATA;
    sid = std::move(*bytes);
  }
  WORD control = 0;
  std::vector<std::uint8_t> acl;
  if (want_dacl) acl = winsim::item_dacl(s, *open->node, &control);
  // One self-relative block the caller frees with LocalFree: the header,
  // then the owner, then the DACL; the pointers point into it.
  const std::size_t size = 20 + sid.size() + acl.size();
  auto* block = static_cast<std::uint8_t*>(std::malloc(size));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memset(block, 0, 20);
  block[0] = 1;
  control = static_cast<WORD>(control | SE_SELF_RELATIVE);
  std::memcpy(block + 2, &control, 2);
  if (want_owner) {
    const DWORD at = 20;
    std::memcpy(block + 4, &at, 4);
    std::memcpy(block + 20, sid.data(), sid.size());
    *owner = block + 20;
  }
  if (want_dacl) {
    const auto at = static_cast<DWORD>(20 + sid.size());
    std::memcpy(block + 16, &at, 4);
    std::memcpy(block + at, acl.data(), acl.size());
    *dacl = block + at;
  }
  *descriptor = block;
  return ERROR_SUCCESS;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process, PHANDLE target_handle,
                     DWORD, BOOL, DWORD options) {
  if (auto f = winsim::before_fault("DuplicateHandle")) {
    SetLastError(f->last_error);
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  // Only handles of this process, with the same access, are duplicated here.
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || target_handle == nullptr ||
      (options & DUPLICATE_SAME_ACCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* entry = winsim::find_handle(s, source_handle);
  if (entry == nullptr || entry->kind == winsim::HandleEntry::Kind::module ||
      entry->kind == winsim::HandleEntry::Kind::protected_file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  winsim::HandleEntry copy = *entry;
  *target_handle = winsim::add_handle(s, std::move(copy));
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE, LPWSTR file_name, DWORD size) {
  if (auto f = winsim::before_fault("GetModuleFileNameW")) {
    SetLastError(f->last_error);
    return static_cast<DWORD>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::u16string& path = s.program_path;
  if (file_name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > size) {
    std::memcpy(file_name, path.data(), (size - 1) * sizeof(char16_t));
    file_name[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(file_name, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(path.size());
}

}  // namespace velmora::win
