#include "scanner_identity/desktop_action_checks.h"

#include "raw/api/files.h"

namespace velmora::windows {

namespace {

using Failure = std::unexpected<IdentityFailure>;

std::optional<core::PlatformKey> key_of_kind(std::span<const std::uint8_t> bytes,
                                             std::optional<core::PlatformKeyKind> kind) {
  const auto checked = core::check_platform_key(bytes);
  if (!checked || (kind && *checked != *kind)) return std::nullopt;
  return core::PlatformKey::from_bytes(bytes);
}

bool same_place(const FileIdentity& a, const FileIdentity& b) {
  return a.key == b.key && a.created == b.created && a.stable_parent_key == b.stable_parent_key &&
         a.stable_parent_created == b.stable_parent_created &&
         a.stable_parent_is_directory == b.stable_parent_is_directory;
}

std::expected<OpenedSource, IdentityFailure> reopen(const RootAnchor& anchor, const FileIdentitySnapshot& snapshot,
                                                    bool strict) {
  if (snapshot.root_key != anchor.key || snapshot.root_created != anchor.created)
    return Failure(IdentityFailure::mismatch);
  const OpenOptions options = strict ? OpenOptions{.exclusive_delete = true}
                                     : OpenOptions{.no_recall = true, .deny_delete_sharing = true};
  auto source = open_source_under_root(anchor, snapshot.relative_path, options);
  if (!source) return Failure(source.error());
  const auto fresh = recheck_opened_source(*source, strict);
  if (!fresh) return Failure(fresh.error());
  if (source->root_key != snapshot.root_key || source->root_created != snapshot.root_created ||
      !same_place(*fresh, snapshot.identity))
    return Failure(IdentityFailure::mismatch);
  return source;
}

}  // namespace

std::expected<RevealTarget, IdentityFailure> RevealTarget::make(
    std::string relative_path, std::span<const std::uint8_t> root_key, std::int64_t root_created,
    std::span<const std::uint8_t> item_key, std::int64_t item_created, std::span<const std::uint8_t> parent_key,
    std::int64_t parent_created, core::PlatformKeyKind kind, bool parent_is_directory) {
  const auto root = key_of_kind(root_key, core::PlatformKeyKind::folder);
  const auto item = key_of_kind(item_key, kind);
  const auto parent = key_of_kind(parent_key, parent_is_directory ? std::optional(core::PlatformKeyKind::folder)
                                                                  : std::nullopt);
  if (!root || !item || !parent || root_created == 0 || item_created == 0 || parent_created == 0)
    return Failure(IdentityFailure::mismatch);
  if (!parent_is_directory && (*parent != *root || parent_created != root_created))
    return Failure(IdentityFailure::mismatch);
  return RevealTarget{std::move(relative_path), *root, root_created, *item,
                      item_created, *parent,    parent_created, kind, parent_is_directory};
}

std::expected<OpenedSource, IdentityFailure> open_reveal_target(const RootAnchor& anchor, const RevealTarget& target) {
  if (target.root_key != anchor.key || target.root_created != anchor.created) return Failure(IdentityFailure::mismatch);
  auto source =
      open_source_under_root(anchor, target.relative_path, OpenOptions{.no_recall = true, .deny_delete_sharing = true});
  if (!source) return Failure(source.error());
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(source->handle.get(), win::FileStandardInfo, &standard, sizeof(standard)) ==
      win::FALSE)
    return Failure(identity_failure_of_hresult(win::HRESULT_FROM_WIN32(win::GetLastError())));
  const bool folder = target.kind == core::PlatformKeyKind::folder;
  const bool shape = folder ? standard.Directory != 0 && standard.DeletePending == 0 &&
                                  core::check_platform_key(source->identity.key.view()) == core::PlatformKeyKind::folder
                            : standard.NumberOfLinks == 1 && standard.DeletePending == 0 && standard.Directory == 0;
  if (!shape) return Failure(IdentityFailure::mismatch);
  const auto fresh = recheck_opened_source(*source, false);
  if (!fresh) return Failure(fresh.error());
  if (source->root_key != target.root_key || source->root_created != target.root_created ||
      fresh->key != target.item_key || fresh->created != target.item_created ||
      fresh->stable_parent_key != target.parent_key || fresh->stable_parent_created != target.parent_created ||
      fresh->stable_parent_is_directory != target.parent_is_directory)
    return Failure(IdentityFailure::mismatch);
  return source;
}

std::expected<OpenedSource, IdentityFailure> reopen_snapshot(const RootAnchor& anchor,
                                                             const FileIdentitySnapshot& snapshot) {
  return reopen(anchor, snapshot, true);
}

std::expected<OpenedSource, IdentityFailure> reopen_snapshot_relaxed(const RootAnchor& anchor,
                                                                     const FileIdentitySnapshot& snapshot) {
  return reopen(anchor, snapshot, false);
}

std::expected<OpenedSource, IdentityFailure> reopen_snapshot_hydrated_in_sync(const RootAnchor& anchor,
                                                                              const FileIdentitySnapshot& snapshot,
                                                                              std::int64_t expected_usn) {
  auto source = reopen(anchor, snapshot, true);
  if (!source) return source;
  const auto fresh = recheck_opened_source(*source, true);
  if (!fresh) return Failure(fresh.error());
  const auto& p = fresh->placeholder;
  const bool hydrated = expected_usn != 0 && fresh->usn && fresh->usn->usn == expected_usn && p && p->reparse_tag &&
                        *p->reparse_tag != 0 && p->in_sync && p->validated_size == fresh->size &&
                        p->on_disk_size == fresh->size && p->modified_size == 0;
  if (!hydrated) return Failure(IdentityFailure::mismatch);
  return source;
}

}  // namespace velmora::windows
