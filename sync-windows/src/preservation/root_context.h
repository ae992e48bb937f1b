#pragma once

// The sync root a preservation request acts for, pinned down once: the
// folder at the configured path (volume, file id, creation time), whether it
// is still the registered cloud root with the expected identity, and the
// plain folder that holds it, where recovered-files folders are made. Every
// step opens fresh handles and compares them with this record, so a root
// that was replaced shows up as a refusal, never as work on the wrong folder.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "model/item_state/identity.h"
#include "preservation/native_operations.h"
#include "raw/placeholder_info.h"

namespace velmora::windows {

struct RootBinding {
  SyncRootIdentity identity{};
  // Zero: the root is a plain folder; otherwise a registered cloud root whose
  // identity is `identity`.
  std::uint64_t registration_value = 0;
  friend bool operator==(const RootBinding&, const RootBinding&) = default;
};

struct PreservationRoot {
  std::string root_path;
  std::string parent_path;
  std::string root_name;
  RootBinding binding;
  IdAndCreation root;
  IdAndCreation parent;
};

// Taken from the live connection when there is one.
struct ExpectedRootFacts {
  core::PlatformKey key;
  SyncRootIdentity identity{};
  std::int64_t created = 0;
};

// A folder inside the root as a checkpoint recorded it.
struct RecordedFolderKey {
  core::PlatformKey key;
  core::PlaceholderIdentityBlob placeholder_identity{};
};
struct RecordedFolderPath {
  std::string relative;  // "/" or "\" between components
};
using DestinationFolderReference = std::variant<RecordedFolderKey, RecordedFolderPath>;

std::expected<PreservationRoot, std::uint8_t> build_preservation_root(std::string_view root_path,
                                                                      const RootBinding& binding,
                                                                      const std::optional<ExpectedRootFacts>& expected);
std::expected<bool, std::uint8_t> is_registered_sync_root_folder(win::HANDLE handle, const RootBinding& binding);
// 255 when the handle is the context's root (or parent folder).
std::uint8_t verify_sync_root_handle(const PreservationRoot& root, win::HANDLE handle);
std::uint8_t verify_recovery_parent_handle(const PreservationRoot& root, win::HANDLE handle);
std::expected<OwnedHandle, std::uint8_t> open_recorded_destination_folder(const PreservationRoot& root,
                                                                          const DestinationFolderReference& folder,
                                                                          const RootBinding& binding);

}  // namespace velmora::windows
