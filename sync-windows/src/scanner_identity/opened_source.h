#pragma once

// An item under the sync root held open after it was proven: the root, the
// item and its parent folder are each read twice, and nothing may differ
// between the two readings. Every later step that acts on the item (a read,
// a copy, a delete confirmation) starts from one of these.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner_identity/file_identity.h"

namespace velmora::windows {

// The components of an accepted root-relative path ("." and empty pieces
// dropped); nothing for an empty or absolute path, a drive or share prefix,
// or a ".." component.
std::optional<std::vector<std::string>> root_relative_components(std::string_view path);

struct OpenedSource {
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
  bool deny_delete = false;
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

// The opened item read again through its handles: the root unchanged, the
// item the same (key, creation time) at the same final path, and with
// `strict` also unwritten (times, size, USN and placeholder facts). The
// fresh identity keeps the recorded stable parent.
std::expected<FileIdentity, IdentityFailure> recheck_opened_source(const OpenedSource& source, bool strict);

// DuplicateHandle within this process with the same access.
std::expected<OwnedHandle, IdentityFailure> duplicate_handle(win::HANDLE handle);

// Same key and creation time, and equal placeholder facts.
bool same_item(const FileIdentity& a, const FileIdentity& b);

}  // namespace velmora::windows
