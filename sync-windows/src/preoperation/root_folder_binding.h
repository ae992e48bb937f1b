#pragma once

// Binds a sync-root folder to its identity before the system registers it,
// connects to it or acts in it: the folder and every folder above it up to
// the volume root are held open (read and write sharing only, so nobody can
// rename or delete them meanwhile) and known by their platform keys. Every
// check opens the path again and compares keys; nothing here repairs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "raw/placeholder_info.h"
#include "shell_registration/sync_root_port.h"
#include "raw/file_identity.h"

namespace velmora::windows {

enum class FolderBindingMode : std::uint8_t {
  plain = 0,       // an ordinary directory, never a reparse point
  registered = 1,  // a directory the Cloud Files platform knows as a sync root or placeholder
};

enum class RootBindingFailure : std::uint8_t {
  invalid_target = 0,
  too_many_ancestors = 1,
  identity_mismatch = 2,
  not_empty = 3,
};

inline constexpr std::size_t max_root_key_bytes = 2048;
inline constexpr std::size_t max_bound_ancestors = 256;

struct BoundFolder {
  OwnedHandle handle;
  core::PlatformKey key;
  FolderBindingMode mode = FolderBindingMode::plain;
  std::optional<SyncRootIdentity> sync_root_identity;  // present in registered mode

  // Opens the path again in this record's mode: true only when that works
  // and names the same folder.
  bool still_bound(std::string_view path) const;
};

struct BoundAncestor {
  std::string path;
  BoundFolder folder;
};

struct PreparedRootBinding {
  std::string root_key;
  std::string path;  // the final path the platform reports for the folder
  BoundFolder root;
  std::vector<BoundAncestor> ancestors;  // parent first, up to the volume root
  std::shared_ptr<SyncRootPort> port;
};

struct RootFolderCertificate {
  std::string root_key;
  std::string canonical_path;
  std::vector<core::PlatformKey> ancestor_identities;
  core::PlatformKey directory_identity;
  friend bool operator==(const RootFolderCertificate&, const RootFolderCertificate&) = default;
};

struct RootConnectionFacts {
  core::PlatformKey root_key;
  SyncRootIdentity sync_root_identity{};
  std::int64_t created = 0;  // 100-ns units since 1601, above zero
};

std::optional<BoundFolder> open_folder_plain(std::string_view path);
std::optional<BoundFolder> open_folder_registered(std::string_view path, const core::PlatformKey& expected_key,
                                                  const SyncRootIdentity& expected_identity);
bool ancestors_still_bound(const std::vector<BoundAncestor>& ancestors);
bool bound_folder_is_empty(const BoundFolder& folder, std::string_view path);

std::optional<BoundFolder> bind_new_root_folder(std::string_view path, SyncRootPort& port);
// The bound root, unchanged, when the folder is registered by this provider
// with the expected identity, or is not a sync root and is empty.
std::optional<BoundFolder> confirm_root_registration(SyncRootPort& port, std::string_view path,
                                                     const SyncRootIdentity& expected_identity, BoundFolder bound_root);

std::expected<PreparedRootBinding, RootBindingFailure> prepare_root_binding(std::string_view path,
                                                                             std::string_view root_key,
                                                                             std::shared_ptr<SyncRootPort> port);
std::expected<PreparedRootBinding, RootBindingFailure> prepare_root_binding(std::string_view path,
                                                                             std::string_view root_key);
std::expected<RootFolderCertificate, RootBindingFailure> certify_prepared_root(const PreparedRootBinding& prepared);

// The connection's two checks on its copy of the binding.
bool root_binding_holds(const BoundFolder* root, const std::vector<BoundAncestor>& ancestors, std::string_view path);
std::optional<RootConnectionFacts> capture_root_connection_facts(const BoundFolder& root, win::HANDLE root_handle,
                                                                 const SyncRootIdentity& expected_identity);

// The folder above `path` ("C:\a" above "C:\a\b", "C:\" above "C:\a");
// nothing at the volume root or for a path that is not absolute.
std::optional<std::string> parent_folder_path(std::string_view path);

}  // namespace velmora::windows
