#include "checked_uninstall_journal/authority_binding_key.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raw/api/api.h"
#include "raw/folder_creation.h"
#include "raw/file_identity.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr int max_temporary_attempts = 32;
constexpr std::string_view account_label = "R9/account/v1";
constexpr std::string_view environment_label = "R9/environment/v1";


struct LocalFreeDeleter {
  void operator()(void* p) const { win::LocalFree(p); }
};
using LocalBlock = std::unique_ptr<void, LocalFreeDeleter>;

LocalBlock expected_descriptor() {
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(std::u16string(authority_key_sddl).c_str(),
                                                                 win::SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  return LocalBlock(descriptor);
}

bool token_owner_is(win::PSID owner) {
  win::HANDLE raw = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &raw)) return false;
  OwnedHandle token(raw);
  win::DWORD size = 0;
  (void)win::GetTokenInformation(token.get(), win::TokenOwner, nullptr, 0, &size);
  if (size <= 7) return false;
  std::vector<std::uint8_t> buffer(size);
  if (!win::GetTokenInformation(token.get(), win::TokenOwner, buffer.data(), size, &size)) return false;
  const auto* info = reinterpret_cast<const win::TOKEN_OWNER*>(buffer.data());
  return info->Owner != nullptr && win::EqualSid(owner, info->Owner) != win::FALSE;
}

// The DACL of a descriptor: present, not defaulted, not null; its bytes in use.
std::optional<std::span<const std::uint8_t>> dacl_bytes(win::PSECURITY_DESCRIPTOR descriptor) {
  win::BOOL present = win::FALSE;
  win::BOOL defaulted = win::FALSE;
  win::PACL acl = nullptr;
  if (!win::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return std::nullopt;
  if (!present || defaulted || acl == nullptr) return std::nullopt;
  win::ACL_SIZE_INFORMATION size{};
  if (!win::GetAclInformation(acl, &size, sizeof(size), win::AclSizeInformation)) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(acl), size.AclBytesInUse);
}

bool is_missing(win::DWORD error) { return error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND; }

bool read_exactly(win::HANDLE file, std::uint8_t* out, win::DWORD count) {
  win::DWORD done = 0;
  while (done < count) {
    win::DWORD got = 0;
    if (!win::ReadFile(file, out + done, count - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

std::u16string temporary_name(const std::array<std::uint8_t, 16>& random) {
  // The 16 bytes as one big-endian number in 32 digits: the digits show
  // the bytes in their order.
  std::u16string name(authority_key_temporary_prefix);
  for (char c : core::hex_lower(random)) name.push_back(static_cast<char16_t>(c));
  name += u".tmp";
  return name;
}

enum class TemporaryOpen : std::uint8_t { created, name_taken, failed };

// One attempt at the temporary file: created with the protected DACL, no
// sharing, never over an existing name.
TemporaryOpen create_temporary(const std::u16string& path, OwnedHandle& out) {
  LocalBlock descriptor = expected_descriptor();
  if (!descriptor) return TemporaryOpen::failed;  // counts as access denied: creation ends
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), descriptor.get(), win::FALSE};
  win::HANDLE handle = win::CreateFileW(path.c_str(), win::FILE_GENERIC_READ | win::FILE_GENERIC_WRITE, 0,
                                        &attributes, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  const win::DWORD error = win::GetLastError();
  descriptor.reset();
  if (!win::usable_handle(handle)) {
    return (error == win::ERROR_FILE_EXISTS || error == win::ERROR_ALREADY_EXISTS) ? TemporaryOpen::name_taken
                                                                                    : TemporaryOpen::failed;
  }
  out = OwnedHandle(handle);
  if (!authority_key_protection_matches(out.get())) {
    out.reset();
    return TemporaryOpen::failed;
  }
  return TemporaryOpen::created;
}

bool write_and_flush(win::HANDLE file, const AuthorityBindingKey& key) {
  win::DWORD written = 0;
  if (!win::WriteFile(file, key.bytes.data(), static_cast<win::DWORD>(key.bytes.size()), &written, nullptr) ||
      written != key.bytes.size())
    return false;
  return win::FlushFileBuffers(file) != win::FALSE;
}

bool folder_opens(const std::u16string& folder) {
  OwnedHandle handle(win::CreateFileW(folder.c_str(), win::GENERIC_READ,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                      win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return win::usable_handle(handle.get());
}

std::expected<AuthorityBindingKey, AuthorityKeyUnavailable> adopt(std::u16string_view key_path) {
  auto key = read_authority_binding_key(key_path);
  if (!key) return std::unexpected(AuthorityKeyUnavailable{});
  return *key;
}

// Writes a new key through a temporary file and moves it into place
// without replacing; a creator that loses the race adopts the winner's key.
std::expected<AuthorityBindingKey, AuthorityKeyUnavailable> create_key(const std::u16string& folder,
                                                                       const std::u16string& key_path) {
  const auto fail = std::unexpected(AuthorityKeyUnavailable{});
  OwnedHandle temporary;
  std::u16string temporary_path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == max_temporary_attempts) return fail;
    std::array<std::uint8_t, 16> random{};
    if (!win::ProcessPrng(random.data(), random.size())) return fail;
    temporary_path = folder + u"\\" + temporary_name(random);
    const TemporaryOpen opened = create_temporary(temporary_path, temporary);
    if (opened == TemporaryOpen::created) break;
    if (opened == TemporaryOpen::failed) return fail;
  }
  AuthorityBindingKey key;
  const bool drawn = win::ProcessPrng(key.bytes.data(), key.bytes.size()) != win::FALSE;
  const bool written = drawn && write_and_flush(temporary.get(), key);
  temporary.reset();
  if (!written) {
    (void)win::DeleteFileW(temporary_path.c_str());
    return fail;
  }
  auto read_back = read_authority_binding_key(temporary_path);
  if (!read_back || *read_back != key) {
    (void)win::DeleteFileW(temporary_path.c_str());
    return fail;
  }
  if (win::MoveFileExW(temporary_path.c_str(), key_path.c_str(), win::MOVEFILE_WRITE_THROUGH)) {
    if (!folder_opens(folder)) return fail;
    return adopt(key_path);
  }
  // Another creator got there first, or the move failed for another reason:
  // only an existing key file is adopted, and only after its checks.
  if (win::GetFileAttributesW(key_path.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
    (void)win::DeleteFileW(temporary_path.c_str());
    return fail;
  }
  if (!win::DeleteFileW(temporary_path.c_str())) return fail;
  return adopt(key_path);
}

}  // namespace

core::Digest32 keyed_binding_digest(const AuthorityBindingKey& key, std::string_view label, std::string_view data) {
  std::array<std::uint8_t, 32> inner_pad{};
  std::array<std::uint8_t, 32> outer_pad{};
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    inner_pad[i] = static_cast<std::uint8_t>(key.bytes[i] ^ 0x36);
    outer_pad[i] = static_cast<std::uint8_t>(key.bytes[i] ^ 0x5C);
  }
  const core::Digest32 inner = core::Sha256Writer().bytes(inner_pad).text(label).text(data).finish();
  return core::Sha256Writer().bytes(outer_pad).bytes(inner).finish();
}

AuthorityBindings compute_authority_binding(const AuthorityBindingKey& key, std::string_view account,
                                            std::string_view environment) {
  return {keyed_binding_digest(key, account_label, account), keyed_binding_digest(key, environment_label, environment)};
}

bool authority_key_protection_matches(win::HANDLE file) {
  win::PSID owner = nullptr;
  void* dacl = nullptr;
  win::PSECURITY_DESCRIPTOR raw = nullptr;
  if (win::GetSecurityInfo(file, win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION,
                           &owner, nullptr, &dacl, nullptr, &raw) != win::ERROR_SUCCESS)
    return false;
  LocalBlock descriptor(raw);
  if (owner == nullptr || dacl == nullptr || !descriptor || !win::IsValidSid(owner)) return false;
  if (!token_owner_is(owner)) return false;
  LocalBlock expected = expected_descriptor();
  if (!expected) return false;
  win::SECURITY_DESCRIPTOR_CONTROL control = 0;
  win::DWORD revision = 0;
  if (!win::GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) return false;
  if ((control & win::SE_DACL_PROTECTED) == 0) return false;
  const auto actual_acl = dacl_bytes(descriptor.get());
  const auto expected_acl = dacl_bytes(expected.get());
  if (!actual_acl || !expected_acl || actual_acl->size() != expected_acl->size()) return false;
  return std::memcmp(actual_acl->data(), expected_acl->data(), actual_acl->size()) == 0;
}

std::expected<AuthorityBindingKey, KeyFileProblem> read_authority_binding_key(std::u16string_view path) {
  const auto invalid = std::unexpected(KeyFileProblem::invalid);
  const std::u16string text(path);
  // The reparse point itself is opened, never followed.
  OwnedHandle file(win::CreateFileW(text.c_str(), win::FILE_GENERIC_READ,
                                    win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                    win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
  if (!win::usable_handle(file.get())) {
    return is_missing(win::GetLastError()) ? std::unexpected(KeyFileProblem::missing) : invalid;
  }
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  win::FILE_STANDARD_INFO standard{};
  if (!win::GetFileInformationByHandleEx(file.get(), win::FileAttributeTagInfo, &tag, sizeof(tag)) ||
      !win::GetFileInformationByHandleEx(file.get(), win::FileStandardInfo, &standard, sizeof(standard)))
    return invalid;
  if (win::GetFileType(file.get()) != win::FILE_TYPE_DISK) return invalid;
  if (tag.FileAttributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) return invalid;
  if (standard.Directory || standard.EndOfFile.QuadPart != 32) return invalid;
  if (!authority_key_protection_matches(file.get())) return invalid;
  AuthorityBindingKey key;
  if (!read_exactly(file.get(), key.bytes.data(), 32)) return invalid;
  std::uint8_t extra = 0;
  win::DWORD got = 0;
  if (!win::ReadFile(file.get(), &extra, 1, &got, nullptr) || got != 0) return invalid;
  return key;
}

std::expected<AuthorityBindingKey, AuthorityKeyUnavailable> load_or_create_authority_binding_key(
    std::string_view application_folder, bool must_exist) {
  const auto fail = std::unexpected(AuthorityKeyUnavailable{});
  const auto folder = utf16_from_utf8(application_folder);
  if (!folder || folder->empty()) return fail;
  const std::u16string key_path = *folder + u"\\" + std::u16string(authority_key_file_name);
  auto existing = read_authority_binding_key(key_path);
  if (existing) return *existing;
  if (existing.error() == KeyFileProblem::invalid || must_exist) return fail;
  if (!create_folder_and_parents(*folder)) return fail;
  return create_key(*folder, key_path);
}

}  // namespace velmora::windows
