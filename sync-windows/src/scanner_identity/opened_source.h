#pragma once

// An item under the sync root held open after it was proven: the root, the
// item and its parent folder are each read twice, and nothing may differ
// between the two readings. Every later step that acts on the item (a read,
// a copy, a delete confirmation) starts from one of these.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raw/file_identity.h"
#include "stable_snapshot/snapshot_hook.h"
#include "stable_snapshot/snapshot_source.h"

namespace velmora::windows {

// The components of an accepted root-relative path ("." and empty pieces
// dropped); nothing for an empty or absolute path, a drive or share prefix,
// or a ".." component.
std::optional<std::vector<std::string>> root_relative_components(std::string_view path);

struct OpenedSource final : SnapshotSource {
  FileIdentity identity;  // USN proven against the root's volume, stable parent filled in
  OwnedHandle parent_handle;  // held only with deny_delete_sharing below the root
  std::optional<PlaceholderFacts> root_facts;
  std::optional<PlaceholderFacts> parent_facts;
  std::string root_path;
  PathComponentList root_components;
  PathComponentList final_components;
  std::string relative_path;
  OwnedHandle handle;
  OwnedHandle root_handle;  // a duplicate of the anchor's
  core::PlatformKey root_key;
  std::int64_t root_created = 0;
  std::shared_ptr<SnapshotHook> observer;  // told of failed reporting re-checks
  bool deny_delete = false;

  // The whole chain proven again, stage by stage: the root is still the
  // sync root at its final path, the item the same item at the same final
  // path, and its parent the recorded stable parent. The strict form also
  // refuses an item written since it was opened (times, size, USN); the
  // relaxed one only what changes the item's place or kind. The fresh
  // identity carries the re-proven stable parent. The source is unchanged.
  std::expected<FileIdentity, SourceRecheckFailure> revalidate(bool relaxed) const;
  // Strict; a failure is also told to the observer.
  std::expected<FileIdentity, SourceRecheckFailure> revalidate_reporting() override;
  // After the re-check, the item's current USN (never zero). Only the strict
  // form tells the observer.
  std::expected<std::int64_t, IdentityFailure> current_usn(bool relaxed);
  // After the re-check, the item's final path as one text ("\\?\C:\a\b").
  std::expected<std::string, IdentityFailure> current_final_path(bool relaxed);
  void set_failure_observer(std::shared_ptr<SnapshotHook> hook) override { observer = std::move(hook); }
  // A regular file with exactly one link and no delete pending.
  std::expected<void, IdentityFailure> ensure_single_link_file() const;
  // Whether another open handle is this file (same key, same creation time).
  std::expected<bool, IdentityFailure> handle_matches_file(win::HANDLE other) const;

  win::HANDLE source_handle() const override { return handle.get(); }
  const FileIdentity& source_identity() const override { return identity; }
  const core::PlatformKey& source_root_key() const override { return root_key; }
  std::string_view source_relative_path() const override { return relative_path; }
};

std::expected<OpenedSource, IdentityFailure> open_source_under_root(const RootAnchor& anchor,
                                                                    std::string_view relative_path,
                                                                    OpenOptions options);

// The 32 key bytes of a root-relative path's item; nothing on any failure.
std::optional<std::vector<std::uint8_t>> platform_key_of_relative_path(const RootAnchor& anchor,
                                                                       std::string_view relative_path);

// Where the folder of verify_child_in_folder lies: the root or below it, or
// beside the root in the folder that holds it.
enum class ChildPlacement : std::uint8_t { inside, beside };

// Proves that an open file is the named child of an open folder inside the
// root (or beside it), every identity read twice; the child's identity with
// its stable parent set to the folder. The caller keeps the three handles.
std::expected<FileIdentity, IdentityFailure> verify_child_in_folder(win::HANDLE root, win::HANDLE folder,
                                                                    win::HANDLE child, std::string_view name,
                                                                    ChildPlacement placement);

// Opening presets: read for content without recall (overlapped), with the
// caller's choice, or letting a read hydrate; a single-link regular file,
// shared or with delete access held exclusively.
std::expected<OpenedSource, IdentityFailure> open_source_for_read(const RootAnchor& anchor,
                                                                  std::string_view relative_path);
std::expected<OpenedSource, IdentityFailure> open_source_with_options(const RootAnchor& anchor,
                                                                      std::string_view relative_path, bool read_data,
                                                                      bool no_recall);
std::expected<OpenedSource, IdentityFailure> open_source_for_read_with_recall(const RootAnchor& anchor,
                                                                              std::string_view relative_path);
std::expected<OpenedSource, IdentityFailure> open_single_link_file(const RootAnchor& anchor,
                                                                   std::string_view relative_path);
std::expected<OpenedSource, IdentityFailure> open_single_link_file_exclusive(const RootAnchor& anchor,
                                                                             std::string_view relative_path);

// DuplicateHandle within this process with the same access.
std::expected<OwnedHandle, IdentityFailure> duplicate_handle(win::HANDLE handle);

// Same key and creation time, and equal placeholder facts.
bool same_item(const FileIdentity& a, const FileIdentity& b);

}  // namespace velmora::windows
