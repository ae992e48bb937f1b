#include "scanner_identity/root_anchor_checks.h"

#include <algorithm>

#include "raw/api/files.h"
#include "scanner_identity/identity_snapshot.h"
#include "scanner_identity/opened_source.h"

namespace velmora::windows {

namespace {

using Failure = std::unexpected<IdentityFailure>;

constexpr win::DWORD by_id_flags =
    win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_OPEN_NO_RECALL;
constexpr win::HRESULT invalid_argument = static_cast<win::HRESULT>(0x80070057u);

bool on_volume_of(const core::PlatformKey& key, const core::PlatformKey& root) {
  return std::equal(key.view().begin() + 8, key.view().begin() + 16, root.view().begin() + 8);
}

bool is_kind(const core::PlatformKey& key, core::PlatformKeyKind kind) {
  return core::check_platform_key(key.view()) == kind;
}

bool registration_holds(win::HANDLE handle, const SyncRootIdentity& registration) {
  const auto identity = query_sync_root_identity(handle);
  return identity && *identity == registration;
}

bool valid_child_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<FileIdentity, IdentityFailure> verify_root_anchor(const RootAnchor& anchor) {
  auto fresh = query_file_identity_default(anchor.handle.get(), false, false, nullptr);
  if (!fresh) return Failure(fresh.error());
  const auto components = final_path_of_handle(anchor.handle.get());
  if (fresh->key != anchor.key || fresh->placeholder != anchor.placeholder || !components ||
      !components_equal(*components, anchor.components))
    return Failure(IdentityFailure::mismatch);
  return fresh;
}

std::expected<FileIdentity, IdentityFailure> verify_root_registration(const RootAnchor& anchor,
                                                                      const SyncRootIdentity& registration) {
  auto fresh = query_file_identity_default(anchor.handle.get(), false, false, nullptr);
  if (!fresh) return Failure(fresh.error());
  const auto components = final_path_of_handle(anchor.handle.get());
  if (fresh->key != anchor.key || fresh->created != anchor.created || !components ||
      !components_equal(*components, anchor.components) || !registration_holds(anchor.handle.get(), registration))
    return Failure(IdentityFailure::mismatch);
  return fresh;
}

std::expected<RootAnchor, IdentityFailure> clone_verified_root_anchor(const RootAnchor& anchor,
                                                                      const SyncRootIdentity& registration) {
  auto verified = verify_root_registration(anchor, registration);
  if (!verified) return Failure(verified.error());
  auto handle = duplicate_handle(anchor.handle.get());
  if (!handle) return Failure(handle.error());
  return RootAnchor{anchor.placeholder, anchor.components, std::move(*handle), anchor.key, anchor.created, anchor.path};
}

bool root_anchor_matches_binding(const RootAnchor& anchor, std::span<const std::uint8_t> key, std::int64_t created,
                                 const SyncRootIdentity& registration) {
  if (core::check_platform_key(key) != core::PlatformKeyKind::folder) return false;
  if (!std::equal(key.begin(), key.end(), anchor.key.view().begin())) return false;
  if (created == 0 || created != anchor.created) return false;
  const auto fresh = verify_root_registration(anchor, registration);
  return fresh && std::equal(key.begin(), key.end(), fresh->key.view().begin()) && fresh->created == created;
}

bool root_anchor_matches_registration(const RootAnchor& anchor, std::span<const std::uint8_t> key,
                                      std::int64_t created, const SyncRootIdentity& registration) {
  if (key.size() != 32 || !std::equal(key.begin(), key.end(), anchor.key.view().begin())) return false;
  if (created == 0 || created != anchor.created) return false;
  return registration_holds(anchor.handle.get(), registration);
}

namespace {

std::expected<OwnedHandle, win::HRESULT> open_by_descriptor(win::HANDLE volume_hint,
                                                           const win::FILE_ID_DESCRIPTOR& descriptor) {
  const win::HANDLE handle =
      win::OpenFileById(volume_hint, &descriptor, win::FILE_READ_ATTRIBUTES,
                        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr, by_id_flags);
  if (handle == nullptr || handle == win::INVALID_HANDLE_VALUE)
    return std::unexpected(win::HRESULT_FROM_WIN32(win::GetLastError()));
  return OwnedHandle(handle);
}

}  // namespace

std::expected<OwnedHandle, win::HRESULT> open_by_key(win::HANDLE volume_hint, const core::PlatformKey& key) {
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof(win::FILE_ID_DESCRIPTOR);
  descriptor.Type = win::ExtendedFileIdType;
  std::copy(key.view().begin() + 16, key.view().end(), descriptor.u.ExtendedFileId.Identifier);
  return open_by_descriptor(volume_hint, descriptor);
}

std::expected<OwnedHandle, win::HRESULT> open_by_file_id64(win::HANDLE volume_hint, std::uint64_t file_id) {
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof(win::FILE_ID_DESCRIPTOR);
  descriptor.Type = win::FileIdType;
  descriptor.u.FileId.QuadPart = static_cast<std::int64_t>(file_id);
  return open_by_descriptor(volume_hint, descriptor);
}

std::expected<VerifiedChild, IdentityFailure> open_by_file_id_verified(const RootAnchor& anchor,
                                                                       const core::PlatformKey& folder_key,
                                                                       std::int64_t folder_created,
                                                                       std::string_view child_name) {
  if (!valid_child_name(child_name)) return Failure(IdentityFailure::mismatch);
  if (!is_kind(folder_key, core::PlatformKeyKind::folder) || !on_volume_of(folder_key, anchor.key))
    return Failure(IdentityFailure::mismatch);
  auto folder = open_by_key(anchor.handle.get(), folder_key);
  if (!folder) return Failure(identity_failure_of_hresult(folder.error()));
  const bool is_root = folder_key == anchor.key;
  auto identity = query_file_identity_default(folder->get(), !is_root, false, nullptr);
  if (!identity) return Failure(identity.error());
  const auto components = final_path_of_handle(folder->get());
  if (!components) return Failure(IdentityFailure::mismatch);
  if (identity->key != folder_key || identity->created != folder_created) return Failure(IdentityFailure::mismatch);
  if (!components_equal(*components, anchor.components) && !components_start_with(anchor.components, *components))
    return Failure(IdentityFailure::mismatch);
  std::string relative;
  for (std::size_t i = anchor.components.size(); i < components->size(); ++i) relative += (*components)[i] + "\\";
  relative += child_name;
  auto child = open_source_under_root(anchor, relative, OpenOptions{.no_recall = true});
  if (!child) return Failure(child.error());
  if (child->identity.stable_parent_key != folder_key || child->identity.stable_parent_created != folder_created)
    return Failure(IdentityFailure::mismatch);
  return VerifiedChild{std::move(child->identity), std::move(relative)};
}

std::optional<FileIdentitySnapshot> resolve_item_snapshot(
    const RootAnchor& anchor, const core::PlatformKey& item_key, std::span<const std::uint8_t> item_identity,
    const core::PlatformKey& parent_key, const std::optional<std::vector<std::uint8_t>>& parent_identity,
    std::string_view name, std::int64_t expected_usn) {
  if (!is_kind(item_key, core::PlatformKeyKind::file) || !is_kind(parent_key, core::PlatformKeyKind::folder) ||
      !on_volume_of(item_key, anchor.key) || !on_volume_of(parent_key, anchor.key) || !valid_child_name(name) ||
      expected_usn == 0)
    return std::nullopt;
  std::int64_t parent_created = anchor.created;
  if (parent_key == anchor.key) {
    if (parent_identity) return std::nullopt;
  } else {
    auto parent = open_by_key(anchor.handle.get(), parent_key);
    if (!parent) return std::nullopt;
    const auto identity = query_file_identity_default(parent->get(), true, true, anchor.handle.get());
    const auto components = final_path_of_handle(parent->get());
    if (!identity || identity->key != parent_key || !components || !components_start_with(anchor.components, *components))
      return std::nullopt;
    if (parent_identity) {
      const auto info = query_placeholder_info(parent->get());
      if (!info || info->identity != *parent_identity) return std::nullopt;
    }
    parent_created = identity->created;
  }
  auto child = open_by_file_id_verified(anchor, parent_key, parent_created, name);
  if (!child || child->identity.key != item_key || child->identity.stable_parent_key != parent_key ||
      child->identity.stable_parent_created != parent_created || !child->identity.usn ||
      child->identity.usn->usn != expected_usn)
    return std::nullopt;
  auto opened = open_source_under_root(anchor, child->relative_path, OpenOptions{.no_recall = true});
  if (!opened) return std::nullopt;
  const auto info = query_placeholder_info(opened->handle.get());
  if (!info || !std::equal(info->identity.begin(), info->identity.end(), item_identity.begin(), item_identity.end()))
    return std::nullopt;
  return FileIdentitySnapshot::with_path(anchor, child->relative_path, child->identity);
}

std::expected<std::uint8_t, IdentityFailure> verify_root_by_file_id(const RootAnchor& anchor,
                                                                    const core::PlatformKey& expected_key,
                                                                    std::int64_t expected_created,
                                                                    const std::optional<PlaceholderFacts>& expected) {
  auto handle = open_by_key(anchor.handle.get(), anchor.key);
  if (!handle) return Failure(identity_failure_of_hresult(handle.error()));
  auto by_id = query_file_identity_default(handle->get(), false, false, nullptr);
  if (!by_id) return Failure(by_id.error());
  auto verified = verify_root_anchor(anchor);
  if (!verified) return Failure(verified.error());
  const auto components = final_path_of_handle(handle->get());
  if (by_id->key != expected_key || by_id->created != expected_created || verified->created != by_id->created ||
      by_id->placeholder != expected || !components || !components_equal(*components, anchor.components))
    return Failure(IdentityFailure::mismatch);
  return std::uint8_t{255};
}

std::expected<bool, IdentityFailure> verify_preserved_identity(const RootAnchor& anchor,
                                                               const core::PlatformKey& item_key) {
  auto before = verify_root_anchor(anchor);
  if (!before) return Failure(before.error());
  if (!is_kind(item_key, core::PlatformKeyKind::file) || !on_volume_of(item_key, anchor.key))
    return Failure(IdentityFailure::mismatch);
  if (auto checked = verify_root_by_file_id(anchor, before->key, before->created, before->placeholder); !checked)
    return Failure(checked.error());
  bool gone = false;
  if (auto item = open_by_key(anchor.handle.get(), item_key); !item) {
    const auto code = static_cast<std::uint32_t>(item.error());
    if (code != 0x80070002u && code != 0x80070003u && item.error() != invalid_argument)
      return Failure(identity_failure_of_hresult(item.error()));
    gone = true;
  }
  if (auto checked = verify_root_by_file_id(anchor, before->key, before->created, before->placeholder); !checked)
    return Failure(checked.error());
  auto after = verify_root_anchor(anchor);
  if (!after) return Failure(after.error());
  if (!same_item(*before, *after)) return Failure(IdentityFailure::mismatch);
  return gone;
}

}  // namespace velmora::windows
