#include "scanner_identity/desktop_action_checks.h"

#include "path_text.h"
#include "raw/api/files.h"
#include "raw/cloud_filter_table.h"
#include "scanner_identity/root_anchor_checks.h"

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
  auto source = strict ? open_single_link_file_exclusive(anchor, snapshot.relative_path)
                       : open_source_under_root(anchor, snapshot.relative_path,
                                                OpenOptions{.no_recall = true, .deny_delete_sharing = true});
  if (!source) return Failure(source.error());
  const auto fresh = strict ? source->revalidate_reporting() : source->revalidate(true);
  if (!fresh) return Failure(fresh.error().failure);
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
  const auto fresh = source->revalidate(true);
  if (!fresh) return Failure(fresh.error().failure);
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
  const auto fresh = source->revalidate_reporting();
  if (!fresh) return Failure(fresh.error().failure);
  const auto& p = fresh->placeholder;
  const bool hydrated = expected_usn != 0 && fresh->usn && fresh->usn->usn == expected_usn && p && p->reparse_tag &&
                        *p->reparse_tag != 0 && p->in_sync && p->validated_size == fresh->size &&
                        p->on_disk_size == fresh->size && p->modified_size == 0;
  if (!hydrated) return Failure(IdentityFailure::mismatch);
  return source;
}

namespace {

// The item's placeholder identity, parsed, carrying this registration.
std::expected<core::PlaceholderIdentity, IdentityFailure> bound_identity(const OpenedSource& source,
                                                                         const SyncRootIdentity& registration) {
  if (cloud_filter_table() == nullptr) return Failure(IdentityFailure::unsupported);
  const auto bytes = query_placeholder_identity(source.handle.get());
  if (!bytes) return Failure(IdentityFailure::mismatch);
  const auto parsed = core::parse_placeholder_identity_blob(*bytes);
  if (!parsed || parsed->root_tag != registration) return Failure(IdentityFailure::mismatch);
  return *parsed;
}

// A verified copy of the caller's anchor, so nothing here touches its handle.
std::expected<RootAnchor, IdentityFailure> verified_copy(const RootAnchor& anchor,
                                                         const SyncRootIdentity& registration) {
  auto copy = clone_verified_root_anchor(anchor, registration);
  if (!copy) return Failure(copy.error());
  if (auto verified = verify_root_anchor(*copy); !verified) return Failure(verified.error());
  return copy;
}

// The anchor copy, the item's current final path and the caller's
// registration, proven last; the final path is the answer.
std::expected<std::string, IdentityFailure> final_checks(const RootAnchor& copy, const RootAnchor& anchor,
                                                         OpenedSource& source, const SyncRootIdentity& registration) {
  if (auto verified = verify_root_anchor(copy); !verified) return Failure(verified.error());
  auto path = source.current_final_path(false);
  if (!path) return Failure(path.error());
  if (auto registered = verify_root_registration(anchor, registration); !registered)
    return Failure(registered.error());
  return path;
}

}  // namespace

std::expected<PlaceholderBinding, IdentityFailure> read_placeholder_binding(const RootAnchor& anchor,
                                                                            std::string_view relative_path,
                                                                            const SyncRootIdentity& registration) {
  auto copy = verified_copy(anchor, registration);
  if (!copy) return Failure(copy.error());
  auto source = open_source_under_root(*copy, relative_path, OpenOptions{.no_recall = true});
  if (!source) return Failure(source.error());
  if (auto single = source->ensure_single_link_file(); !single) return Failure(single.error());
  const auto fresh = source->revalidate_reporting();
  if (!fresh) return Failure(fresh.error().failure);
  if (!fresh->usn || fresh->usn->usn == 0 || source->final_components.empty() ||
      core::check_platform_key(fresh->key.view()) != core::PlatformKeyKind::file || fresh->created == 0 ||
      fresh->stable_parent_created == 0)
    return Failure(IdentityFailure::mismatch);
  const auto identity = bound_identity(*source, registration);
  if (!identity) return Failure(identity.error());
  auto path = final_checks(*copy, anchor, *source, registration);
  if (!path) return Failure(path.error());
  PlaceholderBinding binding;
  binding.item_key = fresh->key;
  binding.parent_key = fresh->stable_parent_key;
  binding.name = source->final_components.back();
  binding.identity_digest = identity->link_token.bytes();
  binding.generation = identity->identity_generation;
  binding.created = fresh->created;
  binding.usn = *fresh->usn;
  binding.parent_created = fresh->stable_parent_created;
  binding.final_path = *path;
  return binding;
}

std::expected<std::string, IdentityFailure> resolve_placeholder_binding(const RootAnchor& anchor,
                                                                        const PlaceholderBinding& binding,
                                                                        const SyncRootIdentity& registration) {
  auto copy = verified_copy(anchor, registration);
  if (!copy) return Failure(copy.error());
  if (binding.created == 0 || binding.parent_created == 0 || binding.usn.usn == 0 || binding.name.empty() ||
      binding.name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos ||
      !core::is_valid_platform_key(binding.item_key) || !core::is_valid_platform_key(binding.parent_key))
    return Failure(IdentityFailure::mismatch);
  std::string relative;
  {
    auto parent = open_by_key(copy->handle.get(), binding.parent_key);
    if (!parent) return Failure(identity_failure_of_hresult(parent.error()));
    const bool is_root = binding.parent_key == copy->key;
    const auto identity = query_file_identity_default(parent->get(), !is_root, true, copy->handle.get());
    if (!identity) return Failure(identity.error());
    const auto components = final_path_of_handle(parent->get());
    if (!components || identity->key != binding.parent_key || identity->created != binding.parent_created ||
        !components_start_with(copy->components, *components))
      return Failure(IdentityFailure::mismatch);
    for (std::size_t i = copy->components.size(); i < components->size(); ++i) relative += (*components)[i] + "\\";
    relative += binding.name;
  }
  auto source = open_source_under_root(*copy, relative, OpenOptions{.no_recall = true});
  if (!source) return Failure(source.error());
  if (auto single = source->ensure_single_link_file(); !single) return Failure(single.error());
  const auto fresh = source->revalidate_reporting();
  if (!fresh) return Failure(fresh.error().failure);
  if (!fresh->usn || fresh->usn->journal_id != binding.usn.journal_id || fresh->usn->usn < binding.usn.usn ||
      fresh->key != binding.item_key || fresh->created != binding.created ||
      fresh->stable_parent_key != binding.parent_key || fresh->stable_parent_created != binding.parent_created ||
      source->final_components.empty() ||
      !equal_ignoring_ascii_case(std::string_view(source->final_components.back()), std::string_view(binding.name)))
    return Failure(IdentityFailure::mismatch);
  const auto identity = bound_identity(*source, registration);
  if (!identity) return Failure(identity.error());
  if (identity->link_token.bytes() != binding.identity_digest || identity->identity_generation != binding.generation)
    return Failure(IdentityFailure::mismatch);
  return final_checks(*copy, anchor, *source, registration);
}

}  // namespace velmora::windows
