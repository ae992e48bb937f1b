#include "scanner_identity/identity_snapshot.h"

#include <vector>

#include "scanner_identity/opened_source.h"

namespace velmora::windows {

namespace {

std::vector<std::string_view> snapshot_path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || (piece == "." && !parts.empty())) continue;
    parts.push_back(piece);
  }
  return parts;
}

bool has(const std::optional<std::int64_t>& v) { return v.has_value(); }

}  // namespace

bool relative_paths_equal(std::string_view a, std::string_view b) { return snapshot_path_components(a) == snapshot_path_components(b); }

std::optional<FileIdentitySnapshot> FileIdentitySnapshot::with_path(const RootAnchor& root,
                                                                    std::string_view relative_path,
                                                                    const FileIdentity& identity) {
  // "\\?\…", "\\.\…" and "\\srv\…" all begin with a separator and are refused with it.
  if (!root_relative_components(relative_path)) return std::nullopt;
  return FileIdentitySnapshot{identity, std::string(relative_path), root.key, root.created};
}

bool FileIdentitySnapshot::same_file_and_path(const FileIdentitySnapshot& a, const FileIdentitySnapshot& b) {
  return a.root_key == b.root_key && a.root_created == b.root_created &&
         relative_paths_equal(a.relative_path, b.relative_path) && a.identity.key == b.identity.key &&
         a.identity.created == b.identity.created && a.identity.stable_parent_key == b.identity.stable_parent_key &&
         a.identity.stable_parent_created == b.identity.stable_parent_created &&
         a.identity.stable_parent_is_directory == b.identity.stable_parent_is_directory;
}

std::optional<IdentityClassReasons> identity_class(const FileIdentity& identity) {
  if (!identity.placeholder) return std::nullopt;
  const PlaceholderFacts& p = *identity.placeholder;
  const bool usn_known = identity.usn && identity.usn->usn != 0;
  std::optional<std::int64_t> sum;
  if (p.validated_size && p.modified_size && *p.modified_size <= INT64_MAX - *p.validated_size)
    sum = *p.validated_size + *p.modified_size;
  const bool eligible = !p.in_sync && usn_known && has(p.validated_size) && has(p.modified_size) &&
                        has(p.on_disk_size) && *p.on_disk_size == identity.size && sum && *sum == *p.on_disk_size;
  if (eligible) return std::nullopt;
  IdentityClassReasons reasons;
  reasons.usn_missing = !usn_known;
  reasons.in_sync = p.in_sync;
  reasons.validated_size_missing = !p.validated_size;
  reasons.validated_size_differs = p.validated_size && *p.validated_size != identity.size;
  reasons.modified_size_missing = !p.modified_size;
  reasons.on_disk_size_missing = !p.on_disk_size;
  reasons.on_disk_size_differs = p.on_disk_size && *p.on_disk_size != identity.size;
  reasons.sizes_do_not_add_up = p.validated_size && p.modified_size && (!sum || *sum != identity.size);
  return reasons;
}

bool preservation_kind(const FileIdentity& identity) {
  if (core::check_platform_key(identity.key.view()) != core::PlatformKeyKind::file || !identity.placeholder)
    return false;
  const PlaceholderFacts& p = *identity.placeholder;
  return p.reparse_tag && *p.reparse_tag != 0 && identity.usn && identity.usn->usn != 0 && p.validated_size == 0 &&
         p.modified_size == 0 && p.on_disk_size == 0 && p.in_sync;
}

std::expected<std::pair<FileIdentity, std::string>, IdentityFailure> inspect_child_identity(
    const RootAnchor& root, std::string_view relative_path) {
  auto source = open_source_under_root(root, relative_path, OpenOptions{});
  if (!source) return std::unexpected(source.error());
  if (source->final_components.empty()) return std::unexpected(IdentityFailure::mismatch);
  return std::pair{std::move(source->identity), source->final_components.back()};
}

std::expected<FileIdentity, IdentityFailure> inspect_relative_identity(const RootAnchor& root,
                                                                       std::string_view relative_path) {
  auto source = open_source_under_root(root, relative_path, OpenOptions{});
  if (!source) return std::unexpected(source.error());
  return std::move(source->identity);
}

}  // namespace velmora::windows
