#include "preoperation/root_folder_binding.h"

#include <cstring>

#include "path_text.h"
#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "raw/api/native.h"
#include "shell_registration/provider_identity.h"
#include "shell_registration/sync_root_id.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr win::DWORD folder_share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
constexpr win::DWORD folder_flags = win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT;
constexpr win::ACCESS_MASK registered_access = win::FILE_READ_ATTRIBUTES | win::FILE_LIST_DIRECTORY;
// One FILE_ID_BOTH_DIR_INFORMATION with a name of up to 255 units, 8-aligned.
constexpr std::size_t listing_buffer_bytes = 624;

std::optional<std::u16string> platform_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  return utf16_from_utf8(path);
}


struct FolderFacts {
  core::PlatformKey key;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
};

std::optional<FolderFacts> folder_facts(win::HANDLE handle) {
  win::FILE_ID_INFO ids{};
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  if (win::GetFileInformationByHandleEx(handle, win::FileIdInfo, &ids, sizeof(ids)) == win::FALSE) return std::nullopt;
  if (win::GetFileInformationByHandleEx(handle, win::FileAttributeTagInfo, &tag, sizeof(tag)) == win::FALSE)
    return std::nullopt;
  std::array<std::uint8_t, 16> file_id{};
  std::memcpy(file_id.data(), ids.FileId.Identifier, file_id.size());
  return FolderFacts{core::make_platform_key(core::PlatformKeyKind::folder, ids.VolumeSerialNumber, file_id),
                     tag.FileAttributes, tag.ReparseTag};
}

bool is_directory(const FolderFacts& facts) { return (facts.attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool is_reparse(const FolderFacts& facts) { return (facts.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A reparse point is acceptable on a registered folder only as the Cloud
// Files platform's own placeholder or sync root.
bool cloud_reparse_point(const FolderFacts& facts) {
  const auto state = placeholder_state_from_attributes(facts.attributes, facts.reparse_tag);
  if (!state || *state == win::CF_PLACEHOLDER_STATE_INVALID) return false;
  return (*state & (win::CF_PLACEHOLDER_STATE_PLACEHOLDER | win::CF_PLACEHOLDER_STATE_SYNC_ROOT)) != 0;
}

std::optional<BoundFolder> reopen_in_mode(const BoundFolder& folder, std::string_view path) {
  if (folder.mode == FolderBindingMode::registered) {
    if (!folder.sync_root_identity) return std::nullopt;
    return open_folder_registered(path, folder.key, *folder.sync_root_identity);
  }
  return open_folder_plain(path);
}

// Where the volume root ends: "C:\" and "\\?\C:\" end after the drive's
// separator, "\\srv\share\" and "\\?\UNC\srv\share\" after the share's.
std::optional<std::size_t> volume_root_length(std::string_view path) {
  const auto drive_at = [&](std::size_t at) -> std::optional<std::size_t> {
    if (path.size() < at + 3 || !is_ascii_letter(path[at]) || path[at + 1] != ':' || path[at + 2] != '\\')
      return std::nullopt;
    return at + 3;
  };
  const auto share_at = [&](std::size_t at) -> std::optional<std::size_t> {
    const std::size_t server_end = path.find('\\', at);
    if (server_end == std::string_view::npos || server_end == at) return std::nullopt;
    const std::size_t share_end = path.find('\\', server_end + 1);
    if (share_end == server_end + 1) return std::nullopt;
    return share_end == std::string_view::npos ? path.size() : share_end + 1;
  };
  if (path.starts_with("\\\\?\\")) {
    if (path.size() >= 8 && equal_ignoring_ascii_case(path.substr(4, 4), std::string_view("UNC\\")))
      return share_at(8);
    return drive_at(4);
  }
  if (path.starts_with("\\\\")) return share_at(2);
  return drive_at(0);
}

}  // namespace

std::optional<std::string> parent_folder_path(std::string_view path) {
  const auto root = volume_root_length(path);
  if (!root) return std::nullopt;
  std::size_t end = path.size();
  while (end > *root && path[end - 1] == '\\') --end;
  if (end <= *root) return std::nullopt;
  const std::size_t last = path.rfind('\\', end - 1);
  if (last == std::string_view::npos || last < *root) return std::string(path.substr(0, *root));
  std::size_t parent_end = last;
  while (parent_end > *root && path[parent_end - 1] == '\\') --parent_end;
  return std::string(path.substr(0, std::max(parent_end, *root)));
}

std::optional<BoundFolder> open_folder_plain(std::string_view path) {
  const auto wide = platform_path(path);
  if (!wide) return std::nullopt;
  OwnedHandle handle(win::CreateFileW(wide->c_str(), win::GENERIC_READ, folder_share, nullptr, win::OPEN_EXISTING,
                                      folder_flags, nullptr));
  if (!win::usable_handle(handle.get())) return std::nullopt;
  const auto facts = folder_facts(handle.get());
  if (!facts || !is_directory(*facts) || is_reparse(*facts)) return std::nullopt;
  BoundFolder folder;
  folder.handle = std::move(handle);
  folder.key = facts->key;
  folder.mode = FolderBindingMode::plain;
  return folder;
}

std::optional<BoundFolder> open_folder_registered(std::string_view path, const core::PlatformKey& expected_key,
                                                  const SyncRootIdentity& expected_identity) {
  const auto wide = platform_path(path);
  if (!wide) return std::nullopt;
  OwnedHandle handle(win::CreateFileW(wide->c_str(), registered_access, folder_share, nullptr, win::OPEN_EXISTING,
                                      folder_flags | win::FILE_FLAG_OPEN_NO_RECALL, nullptr));
  if (!win::usable_handle(handle.get())) return std::nullopt;
  const auto facts = folder_facts(handle.get());
  if (!facts) return std::nullopt;
  if (is_reparse(*facts) && !cloud_reparse_point(*facts)) return std::nullopt;
  const auto identity = query_sync_root_identity(handle.get());
  if (!identity) return std::nullopt;
  if (!is_directory(*facts) || facts->key != expected_key || *identity != expected_identity) return std::nullopt;
  BoundFolder folder;
  folder.handle = std::move(handle);
  folder.key = facts->key;
  folder.mode = FolderBindingMode::registered;
  folder.sync_root_identity = *identity;
  return folder;
}

bool BoundFolder::still_bound(std::string_view path) const {
  const auto fresh = reopen_in_mode(*this, path);
  return fresh && fresh->key == key;
}

bool ancestors_still_bound(const std::vector<BoundAncestor>& ancestors) {
  for (const auto& ancestor : ancestors)
    if (!ancestor.folder.still_bound(ancestor.path)) return false;
  return true;
}

bool bound_folder_is_empty(const BoundFolder& folder, std::string_view path) {
  if (!folder.handle.get() || !folder.still_bound(path)) return false;
  std::array<std::uint64_t, listing_buffer_bytes / 8> buffer{};
  for (int call = 0; call < 3; ++call) {
    win::IO_STATUS_BLOCK status{};
    buffer.fill(0);
    const win::NTSTATUS result = win::NtQueryDirectoryFile(
        folder.handle.get(), nullptr, nullptr, nullptr, &status, buffer.data(), listing_buffer_bytes,
        win::FileIdBothDirectoryInformation, win::TRUE, nullptr, static_cast<win::BOOLEAN>(call == 0));
    if (result == win::STATUS_NO_MORE_FILES) break;  // only "." and ".." (or nothing) came before
    if (result < 0 || call == 2) return false;
    const auto* entry = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data());
    constexpr std::size_t fixed = offsetof(win::FILE_ID_BOTH_DIR_INFORMATION, FileName);
    if (entry->FileNameLength % 2 != 0 || fixed + entry->FileNameLength > listing_buffer_bytes) return false;
    const std::u16string_view name(entry->FileName, entry->FileNameLength / 2);
    if (name != u"." && name != u"..") return false;
  }
  return folder.still_bound(path);
}

std::optional<BoundFolder> bind_new_root_folder(std::string_view path, SyncRootPort& port) {
  auto folder = open_folder_plain(path);
  if (!folder) return std::nullopt;
  if (!port.query_platform_info() || !port.volume_is_ntfs(path)) return std::nullopt;
  return folder;
}

std::optional<BoundFolder> confirm_root_registration(SyncRootPort& port, std::string_view path,
                                                     const SyncRootIdentity& expected_identity, BoundFolder bound_root) {
  const auto state = port.query_sync_root_info_at_path(path, provider_identity(), expected_identity);
  if (state == SyncRootRegistrationState::NotRegistered) {
    if (!bound_folder_is_empty(bound_root, path)) return std::nullopt;
  } else if (state != SyncRootRegistrationState::Ours) {
    return std::nullopt;
  }
  if (!bound_root.still_bound(path)) return std::nullopt;
  return bound_root;
}

std::expected<PreparedRootBinding, RootBindingFailure> prepare_root_binding(std::string_view path,
                                                                             std::string_view root_key,
                                                                             std::shared_ptr<SyncRootPort> port) {
  if (!volume_root_length(path) || root_key.empty() || root_key.size() > max_root_key_bytes || !port)
    return std::unexpected(RootBindingFailure::invalid_target);
  auto root = bind_new_root_folder(path, *port);
  if (!root) return std::unexpected(RootBindingFailure::identity_mismatch);
  std::vector<BoundAncestor> ancestors;
  for (auto above = parent_folder_path(path); above; above = parent_folder_path(*above)) {
    if (ancestors.size() >= max_bound_ancestors) return std::unexpected(RootBindingFailure::too_many_ancestors);
    auto folder = open_folder_plain(*above);
    if (!folder) return std::unexpected(RootBindingFailure::identity_mismatch);
    ancestors.push_back(BoundAncestor{*above, std::move(*folder)});
  }
  const auto final_path = final_path_text_of_handle(root->handle.get());
  if (!final_path) return std::unexpected(RootBindingFailure::identity_mismatch);
  std::string canonical = strip_verbatim_prefix(*final_path);
  const auto again = open_folder_plain(canonical);
  if (!again || again->key != root->key) return std::unexpected(RootBindingFailure::identity_mismatch);

  PreparedRootBinding prepared{std::string(root_key), std::move(canonical), std::move(*root), std::move(ancestors),
                               std::move(port)};
  if (auto certificate = certify_prepared_root(prepared); !certificate)
    return std::unexpected(certificate.error());
  return prepared;
}

std::expected<PreparedRootBinding, RootBindingFailure> prepare_root_binding(std::string_view path,
                                                                             std::string_view root_key) {
  return prepare_root_binding(path, root_key, new_windows_sync_root_port());
}

std::expected<RootFolderCertificate, RootBindingFailure> certify_prepared_root(const PreparedRootBinding& prepared) {
  if (!prepared.root.still_bound(prepared.path) || !ancestors_still_bound(prepared.ancestors))
    return std::unexpected(RootBindingFailure::identity_mismatch);
  if (!bound_folder_is_empty(prepared.root, prepared.path)) return std::unexpected(RootBindingFailure::not_empty);
  if (!utf16_from_utf8(prepared.path)) return std::unexpected(RootBindingFailure::invalid_target);
  RootFolderCertificate certificate;
  certificate.root_key = prepared.root_key;
  certificate.canonical_path = prepared.path;
  for (const auto& ancestor : prepared.ancestors) certificate.ancestor_identities.push_back(ancestor.folder.key);
  certificate.directory_identity = prepared.root.key;
  return certificate;
}

bool root_binding_holds(const BoundFolder* root, const std::vector<BoundAncestor>& ancestors, std::string_view path) {
  if (root == nullptr) return true;
  return root->still_bound(path) && ancestors_still_bound(ancestors);
}

std::optional<RootConnectionFacts> capture_root_connection_facts(const BoundFolder& root, win::HANDLE root_handle,
                                                                 const SyncRootIdentity& expected_identity) {
  const auto facts = folder_facts(root_handle);
  if (!facts || !is_directory(*facts) || facts->key != root.key) return std::nullopt;
  win::FILE_BASIC_INFO basic{};
  if (win::GetFileInformationByHandleEx(root_handle, win::FileBasicInfo, &basic, sizeof(basic)) == win::FALSE ||
      basic.CreationTime.QuadPart <= 0)
    return std::nullopt;
  const auto identity = query_sync_root_identity(root_handle);
  if (!identity || *identity != expected_identity) return std::nullopt;
  return RootConnectionFacts{facts->key, *identity, basic.CreationTime.QuadPart};
}

}  // namespace velmora::windows
