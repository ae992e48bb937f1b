#pragma once

// Proofs that the held sync root folder is still the sync root, and the
// reopenings that go through the volume's file-id index instead of a
// remembered path. A handle opened by file id here never outlives the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raw/placeholder_info.h"
#include "raw/file_identity.h"

namespace velmora::windows {

// The root folder re-read through the anchor's handle: same key, equal
// placeholder facts, same final path exactly.
std::expected<FileIdentity, IdentityFailure> verify_root_anchor(const RootAnchor& anchor);
// As above with the creation time and the platform registration proven too.
std::expected<FileIdentity, IdentityFailure> verify_root_registration(const RootAnchor& anchor,
                                                                      const SyncRootIdentity& registration);
// An independent copy with its own handle, made only after the proof.
std::expected<RootAnchor, IdentityFailure> clone_verified_root_anchor(const RootAnchor& anchor,
                                                                      const SyncRootIdentity& registration);
// A recorded binding still describes this anchor, proven by a fresh read.
bool root_anchor_matches_binding(const RootAnchor& anchor, std::span<const std::uint8_t> key, std::int64_t created,
                                 const SyncRootIdentity& registration);
// The same against the anchor's recorded facts; the folder is not re-read.
bool root_anchor_matches_registration(const RootAnchor& anchor, std::span<const std::uint8_t> key,
                                      std::int64_t created, const SyncRootIdentity& registration);

// OpenFileById with the 128-bit id of `key` (or a 64-bit id), a handle on
// the volume as the hint, attributes only, full sharing, never following a
// reparse point nor recalling; the failure as the platform's HRESULT.
std::expected<OwnedHandle, win::HRESULT> open_by_key(win::HANDLE volume_hint, const core::PlatformKey& key);
std::expected<OwnedHandle, win::HRESULT> open_by_file_id64(win::HANDLE volume_hint, std::uint64_t file_id);

struct VerifiedChild {
  FileIdentity identity;
  std::string relative_path;  // "\" between components
};

// The folder named by key and creation time is reopened by id and the named
// child proven under it from the root.
std::expected<VerifiedChild, IdentityFailure> open_by_file_id_verified(const RootAnchor& anchor,
                                                                       const core::PlatformKey& folder_key,
                                                                       std::int64_t folder_created,
                                                                       std::string_view child_name);

struct FileIdentitySnapshot;

// An item named by its key, its parent's key and its name, proven from the
// root with the platform identity bytes expected of both; nothing at the
// first failed check.
std::optional<FileIdentitySnapshot> resolve_item_snapshot(
    const RootAnchor& anchor, const core::PlatformKey& item_key, std::span<const std::uint8_t> item_identity,
    const core::PlatformKey& parent_key, const std::optional<std::vector<std::uint8_t>>& parent_identity,
    std::string_view name, std::int64_t expected_usn);

// The root reopened by its own file id has the expected facts and the
// anchor's final path; success is 255.
std::expected<std::uint8_t, IdentityFailure> verify_root_by_file_id(const RootAnchor& anchor,
                                                                    const core::PlatformKey& expected_key,
                                                                    std::int64_t expected_created,
                                                                    const std::optional<PlaceholderFacts>& expected);

// True when the item is gone from the root's volume, false when it is still
// there (anywhere on the volume). Gone is answered only for the not-found
// codes with the root proven unchanged before and after the probe.
std::expected<bool, IdentityFailure> verify_preserved_identity(const RootAnchor& anchor,
                                                               const core::PlatformKey& item_key);

}  // namespace velmora::windows
