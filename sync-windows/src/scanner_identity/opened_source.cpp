#include "scanner_identity/opened_source.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "path_text.h"
#include "raw/api/files.h"
#include "raw/api/security.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using Failure = std::unexpected<IdentityFailure>;

bool same_volume(const core::PlatformKey& a, const core::PlatformKey& b) {
  return std::equal(a.view().begin() + 8, a.view().begin() + 16, b.view().begin() + 8);
}

bool is_folder(const FileIdentity& identity) {
  return core::check_platform_key(identity.key.view()) == core::PlatformKeyKind::folder;
}

// The root re-read through the anchor's handle; anything but the recorded
// root is a mismatch.
std::expected<FileIdentity, IdentityFailure> reread_root(const RootAnchor& anchor) {
  auto root = query_file_identity_default(anchor.handle.get(), false, false, nullptr);
  if (!root || root->key != anchor.key || root->created != anchor.created || root->placeholder != anchor.placeholder)
    return Failure(IdentityFailure::mismatch);
  const auto components = final_path_of_handle(anchor.handle.get());
  if (!components || !components_equal(*components, anchor.components)) return Failure(IdentityFailure::mismatch);
  return root;
}

struct Reading {
  FileIdentity identity;
  PathComponentList components;
};

std::expected<Reading, IdentityFailure> read_item(win::HANDLE handle, const RootAnchor& anchor, bool with_usn) {
  auto identity = query_file_identity_default(handle, true, with_usn, anchor.handle.get());
  if (!identity) return Failure(identity.error());
  auto components = final_path_of_handle(handle);
  if (!components) return Failure(IdentityFailure::mismatch);
  return Reading{std::move(*identity), std::move(*components)};
}

bool unchanged_item(const Reading& first, const Reading& second) {
  const FileIdentity& a = first.identity;
  const FileIdentity& b = second.identity;
  return a.key == b.key && a.created == b.created && a.modified == b.modified && a.size == b.size && a.usn == b.usn &&
         a.placeholder == b.placeholder && components_equal(first.components, second.components);
}

std::string join_backslash(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> root_relative_components(std::string_view path) {
  if (path.empty() || is_path_separator(path.front())) return std::nullopt;
  // "C:", "C:x": a drive prefix, with or without a separator after it.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_path_separator(path[i])) continue;
    const std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find('\0') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(piece);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool same_item(const FileIdentity& a, const FileIdentity& b) {
  return a.key == b.key && a.created == b.created && a.placeholder == b.placeholder;
}

std::expected<OwnedHandle, IdentityFailure> duplicate_handle(win::HANDLE handle) {
  win::HANDLE copy = nullptr;
  if (win::DuplicateHandle(win::GetCurrentProcess(), handle, win::GetCurrentProcess(), &copy, 0, win::FALSE,
                           win::DUPLICATE_SAME_ACCESS) == win::FALSE)
    return Failure(identity_failure_of_hresult(win::HRESULT_FROM_WIN32(win::GetLastError())));
  return OwnedHandle(copy);
}

std::expected<OpenedSource, IdentityFailure> open_source_under_root(const RootAnchor& anchor,
                                                                    std::string_view relative_path,
                                                                    OpenOptions options) {
  const auto parts = root_relative_components(relative_path);
  if (!parts) return Failure(IdentityFailure::invalid_relative_path);
  const std::string full = anchor.path + "\\" + join_backslash(*parts, parts->size());

  auto root = reread_root(anchor);
  if (!root) return Failure(root.error());
  auto handle = open_path_for_identity(full, options);
  if (!handle) return Failure(handle.error());
  auto item = read_item(handle->get(), anchor, true);
  if (!item) return Failure(item.error());
  if (!same_volume(item->identity.key, anchor.key) || !components_start_with(anchor.components, item->components))
    return Failure(IdentityFailure::containment);

  // The parent is opened with the item's recall and delete-sharing choice
  // only: it is held, never read or deleted.
  const bool in_root = parts->size() == 1;
  OwnedHandle parent_handle;
  std::optional<Reading> parent;
  if (!in_root) {
    auto opened = open_path_for_identity(
        anchor.path + "\\" + join_backslash(*parts, parts->size() - 1),
        OpenOptions{.no_recall = options.no_recall, .deny_delete_sharing = options.deny_delete_sharing});
    if (!opened) return Failure(opened.error());
    parent_handle = std::move(*opened);
    auto read = read_item(parent_handle.get(), anchor, false);
    if (!read) return Failure(read.error());
    if (!is_folder(read->identity) || !same_volume(read->identity.key, item->identity.key) ||
        !components_start_with(anchor.components, read->components) ||
        !components_direct_child(read->components, item->components))
      return Failure(IdentityFailure::containment);
    parent = std::move(*read);
  }

  // Second reading: anything that moved or changed meanwhile is refused.
  auto root_again = reread_root(anchor);
  if (!root_again) return Failure(root_again.error());
  auto item_again = read_item(handle->get(), anchor, true);
  if (!item_again) return Failure(item_again.error());
  if (!unchanged_item(*item, *item_again) || !components_start_with(anchor.components, item_again->components))
    return Failure(IdentityFailure::mismatch);
  if (parent) {
    auto parent_again = read_item(parent_handle.get(), anchor, false);
    if (!parent_again) return Failure(parent_again.error());
    if (!same_item(parent->identity, parent_again->identity) ||
        !components_equal(parent->components, parent_again->components) ||
        !components_direct_child(parent_again->components, item_again->components))
      return Failure(IdentityFailure::mismatch);
  }
  if (!equal_ignoring_ascii_case(std::string_view(parts->back()), std::string_view(item->components.back())))
    return Failure(IdentityFailure::mismatch);

  auto root_copy = duplicate_handle(anchor.handle.get());
  if (!root_copy) return Failure(root_copy.error());

  OpenedSource source;
  source.identity = std::move(item->identity);
  if (parent) {
    source.identity.stable_parent_key = parent->identity.key;
    source.identity.stable_parent_created = parent->identity.created;
    source.identity.stable_parent_is_directory = true;
    source.parent_facts = parent->identity.placeholder;
    if (options.deny_delete_sharing) source.parent_handle = std::move(parent_handle);
  } else {
    source.identity.stable_parent_key = anchor.key;
    source.identity.stable_parent_created = anchor.created;
    source.identity.stable_parent_is_directory = false;
    source.parent_facts = anchor.placeholder;
  }
  source.root_facts = anchor.placeholder;
  source.root_path = anchor.path;
  source.root_components = anchor.components;
  source.final_components = std::move(item->components);
  source.relative_path = std::string(relative_path);
  source.handle = std::move(*handle);
  source.root_handle = std::move(*root_copy);
  source.root_key = anchor.key;
  source.root_created = anchor.created;
  source.deny_delete = options.deny_delete_sharing;
  return source;
}

namespace {

struct ChildReading {
  FileIdentity root;
  PathComponentList root_components;
  FileIdentity folder;
  PathComponentList folder_components;
  FileIdentity child;
  PathComponentList child_components;
};

std::expected<ChildReading, IdentityFailure> read_child(win::HANDLE root, win::HANDLE folder, win::HANDLE child) {
  auto root_identity = query_file_identity_default(root, false, false, nullptr);
  if (!root_identity) return Failure(root_identity.error());
  auto root_components = final_path_of_handle(root);
  auto folder_components = final_path_of_handle(folder);
  if (!root_components || !folder_components) return Failure(IdentityFailure::mismatch);
  const bool folder_is_root = components_equal(*folder_components, *root_components);
  auto folder_identity = query_file_identity_default(folder, !folder_is_root, false, nullptr);
  if (!folder_identity) return Failure(folder_identity.error());
  auto child_identity = query_file_identity_default(child, true, true, root);
  if (!child_identity) return Failure(child_identity.error());
  auto child_components = final_path_of_handle(child);
  if (!child_components) return Failure(IdentityFailure::mismatch);
  return ChildReading{std::move(*root_identity), std::move(*root_components), std::move(*folder_identity),
                      std::move(*folder_components), std::move(*child_identity), std::move(*child_components)};
}

bool placed_as_asked(const ChildReading& r, std::string_view name, ChildPlacement placement) {
  if (!is_folder(r.folder) || is_folder(r.child) || !same_volume(r.folder.key, r.root.key) ||
      !same_volume(r.child.key, r.root.key))
    return false;
  if (placement == ChildPlacement::beside) {
    const auto& root = r.root_components;
    const auto& folder = r.folder_components;
    if (root.size() < 2 || folder.size() != root.size() || components_equal(folder, root) ||
        !std::equal(root.begin(), root.end() - 1, folder.begin()))
      return false;
  } else if (!components_start_with(r.root_components, r.folder_components)) {
    return false;
  }
  const auto& usn = r.child.usn;
  return components_direct_child(r.folder_components, r.child_components) && usn && usn->usn != 0 &&
         std::any_of(usn->journal_id.begin(), usn->journal_id.end(), [](std::uint8_t b) { return b != 0; }) &&
         equal_ignoring_ascii_case(std::string_view(r.child_components.back()), name);
}

}  // namespace

std::expected<FileIdentity, IdentityFailure> verify_child_in_folder(win::HANDLE root, win::HANDLE folder,
                                                                    win::HANDLE child, std::string_view name,
                                                                    ChildPlacement placement) {
  if (name.empty() || name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return Failure(IdentityFailure::invalid_relative_path);
  auto first = read_child(root, folder, child);
  if (!first) return Failure(first.error());
  if (!placed_as_asked(*first, name, placement)) return Failure(IdentityFailure::containment);
  auto second = read_child(root, folder, child);
  if (!second) return Failure(second.error());
  const bool unchanged =
      same_item(first->root, second->root) && same_item(first->folder, second->folder) &&
      same_item(first->child, second->child) && first->child.modified == second->child.modified &&
      first->child.size == second->child.size && first->child.usn == second->child.usn &&
      components_equal(first->root_components, second->root_components) &&
      components_equal(first->folder_components, second->folder_components) &&
      components_equal(first->child_components, second->child_components) &&
      components_direct_child(second->folder_components, second->child_components);
  if (!unchanged) return Failure(IdentityFailure::mismatch);
  FileIdentity identity = std::move(first->child);
  identity.stable_parent_key = first->folder.key;
  identity.stable_parent_created = first->folder.created;
  identity.stable_parent_is_directory =
      !(first->folder.key == first->root.key && first->folder.created == first->root.created);
  return identity;
}

std::optional<std::vector<std::uint8_t>> platform_key_of_relative_path(const RootAnchor& anchor,
                                                                       std::string_view relative_path) {
  auto source = open_source_under_root(anchor, relative_path, OpenOptions{});
  if (!source) return std::nullopt;
  const auto bytes = source->identity.key.view();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

namespace {

using Reason = SnapshotFailureReason;

std::unexpected<SourceRecheckFailure> refused(Reason reason, IdentityFailure failure = IdentityFailure::mismatch) {
  return std::unexpected(SourceRecheckFailure{failure, reason});
}

// The root through the source's own duplicate of the anchor's handle.
std::expected<void, SourceRecheckFailure> recheck_root(const OpenedSource& source) {
  const auto root = query_file_identity_default(source.root_handle.get(), false, false, nullptr);
  const auto components = final_path_of_handle(source.root_handle.get());
  if (!root || !components) return refused(Reason::root_inspection);
  if (root->key != source.root_key || root->created != source.root_created) return refused(Reason::root_identity);
  if (root->placeholder != source.root_facts) return refused(Reason::root_class);
  if (!components_equal(*components, source.root_components)) return refused(Reason::root_placement);
  return {};
}

std::expected<Reading, SourceRecheckFailure> recheck_item(const OpenedSource& source, bool relaxed) {
  auto fresh = query_file_identity_default(source.handle.get(), true, true, source.root_handle.get());
  if (!fresh) return refused(Reason::candidate_inspection, fresh.error());
  auto components = final_path_of_handle(source.handle.get());
  if (!components) return refused(Reason::candidate_inspection);
  const FileIdentity& was = source.identity;
  if (fresh->key != was.key) return refused(Reason::candidate_identity);
  if (fresh->created != was.created) return refused(Reason::candidate_creation);
  if (!relaxed) {
    if (fresh->modified != was.modified) return refused(Reason::candidate_modified);
    if (fresh->size != was.size) return refused(Reason::candidate_size);
    if (fresh->usn != was.usn) return refused(Reason::candidate_usn);
  }
  if (fresh->placeholder != was.placeholder) return refused(Reason::candidate_class);
  if (!components_equal(*components, source.final_components)) return refused(Reason::candidate_placement);
  if (!components_start_with(source.root_components, *components)) return refused(Reason::candidate_outside_root);
  return Reading{std::move(*fresh), std::move(*components)};
}

// Where the item was found to lie now: a folder below the root, or the root.
struct Container {
  core::PlatformKey key;
  std::int64_t created = 0;
  bool is_directory = false;
};

std::expected<Container, SourceRecheckFailure> recheck_parent(const OpenedSource& source,
                                                              const std::vector<std::string>& parts,
                                                              const PathComponentList& item_components, bool relaxed) {
  if (parts.size() < 2) return Container{source.root_key, source.root_created, false};
  // Opened afresh by path, so a parent renamed or replaced since shows here
  // even while the source holds the old one open.
  auto opened = open_path_for_identity(
      source.root_path + "\\" + join_backslash(parts, parts.size() - 1),
      OpenOptions{.no_recall = relaxed, .deny_delete_sharing = relaxed || source.deny_delete});
  if (!opened) return refused(Reason::parent_inspection, opened.error());
  const auto parent = query_file_identity_default(opened->get(), true, false, nullptr);
  if (!parent) return refused(Reason::parent_inspection, parent.error());
  const auto components = final_path_of_handle(opened->get());
  if (!components) return refused(Reason::parent_inspection);
  const FileIdentity& was = source.identity;
  if (parent->key != was.stable_parent_key) return refused(Reason::parent_identity);
  if (parent->created != was.stable_parent_created) return refused(Reason::parent_creation);
  if (parent->placeholder != source.parent_facts) return refused(Reason::parent_class);
  if (!is_folder(*parent)) return refused(Reason::parent_kind);
  if (!components_start_with(source.root_components, *components) ||
      !components_direct_child(*components, item_components))
    return refused(Reason::parent_placement);
  return Container{parent->key, parent->created, true};
}

}  // namespace

std::expected<FileIdentity, SourceRecheckFailure> OpenedSource::revalidate(bool relaxed) const {
  if (auto root = recheck_root(*this); !root) return std::unexpected(root.error());
  auto item = recheck_item(*this, relaxed);
  if (!item) return std::unexpected(item.error());
  const auto parts = root_relative_components(relative_path);
  if (!parts) return refused(Reason::expected_leaf);
  const auto container = recheck_parent(*this, *parts, item->components, relaxed);
  if (!container) return std::unexpected(container.error());
  if (container->key != identity.stable_parent_key) return refused(Reason::parent_identity);
  if (container->created != identity.stable_parent_created) return refused(Reason::parent_creation);
  if (container->is_directory != identity.stable_parent_is_directory) return refused(Reason::parent_kind);
  if (!utf16_from_utf8(parts->back()) || item->components.empty() ||
      !equal_ignoring_ascii_case(std::string_view(parts->back()), std::string_view(item->components.back())))
    return refused(Reason::expected_leaf);
  FileIdentity fresh = std::move(item->identity);
  fresh.stable_parent_key = container->key;
  fresh.stable_parent_created = container->created;
  fresh.stable_parent_is_directory = container->is_directory;
  return fresh;
}

std::expected<FileIdentity, SourceRecheckFailure> OpenedSource::revalidate_reporting() {
  auto fresh = revalidate(false);
  if (!fresh && observer) {
    observer->observe(SnapshotEvent{
        SnapshotStepEvent{SnapshotStage::revalidate, SnapshotFailureCategory::superseded, fresh.error().reason}});
  }
  return fresh;
}

std::expected<std::int64_t, IdentityFailure> OpenedSource::current_usn(bool relaxed) {
  auto fresh = relaxed ? revalidate(true) : revalidate_reporting();
  if (!fresh) return Failure(fresh.error().failure);
  if (!fresh->usn || fresh->usn->usn == 0) return Failure(IdentityFailure::mismatch);
  return fresh->usn->usn;
}

std::expected<std::string, IdentityFailure> OpenedSource::current_final_path(bool relaxed) {
  auto fresh = relaxed ? revalidate(true) : revalidate_reporting();
  if (!fresh) return Failure(fresh.error().failure);
  const auto components = final_path_of_handle(handle.get());
  if (!components || components->empty()) return Failure(IdentityFailure::mismatch);
  return join_backslash(*components, components->size());
}

std::expected<void, IdentityFailure> OpenedSource::ensure_single_link_file() const {
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(handle.get(), win::FileStandardInfo, &standard, sizeof(standard)) == win::FALSE)
    return Failure(identity_failure_of_hresult(win::HRESULT_FROM_WIN32(win::GetLastError())));
  if (standard.NumberOfLinks != 1 || standard.Directory != 0 || standard.DeletePending != 0)
    return Failure(IdentityFailure::mismatch);
  return {};
}

std::expected<bool, IdentityFailure> OpenedSource::handle_matches_file(win::HANDLE other) const {
  win::FILE_ID_INFO ids{};
  win::FILE_BASIC_INFO basic{};
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(other, win::FileIdInfo, &ids, sizeof(ids)) == win::FALSE ||
      win::GetFileInformationByHandleEx(other, win::FileBasicInfo, &basic, sizeof(basic)) == win::FALSE ||
      win::GetFileInformationByHandleEx(other, win::FileStandardInfo, &standard, sizeof(standard)) == win::FALSE)
    return Failure(identity_failure_of_hresult(win::HRESULT_FROM_WIN32(win::GetLastError())));
  std::array<std::uint8_t, 16> file_id{};
  std::memcpy(file_id.data(), ids.FileId.Identifier, file_id.size());
  const auto key = core::make_platform_key(core::PlatformKeyKind::file, ids.VolumeSerialNumber, file_id);
  if (standard.Directory != 0 || key != identity.key) return false;
  return basic.CreationTime.QuadPart >= 0 && basic.CreationTime.QuadPart == identity.created;
}

namespace {

std::expected<OpenedSource, IdentityFailure> open_single_link(const RootAnchor& anchor, std::string_view relative_path,
                                                              OpenOptions options) {
  auto source = open_source_under_root(anchor, relative_path, options);
  if (!source) return source;
  if (auto single = source->ensure_single_link_file(); !single) return Failure(single.error());
  return source;
}

}  // namespace

std::expected<OpenedSource, IdentityFailure> open_source_for_read(const RootAnchor& anchor,
                                                                  std::string_view relative_path) {
  return open_source_under_root(anchor, relative_path, OpenOptions{.read_data = true, .no_recall = true});
}

std::expected<OpenedSource, IdentityFailure> open_source_with_options(const RootAnchor& anchor,
                                                                      std::string_view relative_path, bool read_data,
                                                                      bool no_recall) {
  return open_source_under_root(anchor, relative_path, OpenOptions{.read_data = read_data, .no_recall = no_recall});
}

std::expected<OpenedSource, IdentityFailure> open_source_for_read_with_recall(const RootAnchor& anchor,
                                                                              std::string_view relative_path) {
  return open_source_under_root(anchor, relative_path, OpenOptions{.read_data = true});
}

std::expected<OpenedSource, IdentityFailure> open_single_link_file(const RootAnchor& anchor,
                                                                   std::string_view relative_path) {
  return open_single_link(anchor, relative_path, OpenOptions{.no_recall = true});
}

std::expected<OpenedSource, IdentityFailure> open_single_link_file_exclusive(const RootAnchor& anchor,
                                                                             std::string_view relative_path) {
  return open_single_link(anchor, relative_path, OpenOptions{.no_recall = true, .exclusive_delete = true});
}

}  // namespace velmora::windows
