#pragma once

// Desktop actions (show a completed file in its folder, open a file or its
// folder) act on items the engine named earlier, possibly long before: each
// reopens the item under the sync root and proves it is still the item
// that was named before anything is shown or opened.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "raw/placeholder_info.h"
#include "scanner_identity/identity_snapshot.h"
#include "scanner_identity/opened_source.h"

namespace velmora::windows {

struct RevealTarget {
  std::string relative_path;
  core::PlatformKey root_key;
  std::int64_t root_created = 0;
  core::PlatformKey item_key;
  std::int64_t item_created = 0;
  core::PlatformKey parent_key;
  std::int64_t parent_created = 0;
  core::PlatformKeyKind kind = core::PlatformKeyKind::file;
  bool parent_is_directory = false;

  // mismatch when a key is malformed or of the wrong kind, a creation time
  // is zero, or the parent is not the root while said to be.
  static std::expected<RevealTarget, IdentityFailure> make(
      std::string relative_path, std::span<const std::uint8_t> root_key, std::int64_t root_created,
      std::span<const std::uint8_t> item_key, std::int64_t item_created, std::span<const std::uint8_t> parent_key,
      std::int64_t parent_created, core::PlatformKeyKind kind, bool parent_is_directory);
};

std::expected<OpenedSource, IdentityFailure> open_reveal_target(const RootAnchor& anchor, const RevealTarget& target);

// The item of a snapshot opened exclusively (a file another program holds
// open gives in_use), or shared with reopen_relaxed.
std::expected<OpenedSource, IdentityFailure> reopen_snapshot(const RootAnchor& anchor,
                                                             const FileIdentitySnapshot& snapshot);
std::expected<OpenedSource, IdentityFailure> reopen_snapshot_relaxed(const RootAnchor& anchor,
                                                                     const FileIdentitySnapshot& snapshot);
// A fully present, in-sync placeholder without local changes at the
// expected USN.
std::expected<OpenedSource, IdentityFailure> reopen_snapshot_hydrated_in_sync(const RootAnchor& anchor,
                                                                              const FileIdentitySnapshot& snapshot,
                                                                              std::int64_t expected_usn);

// What the commands hand the front end about a placeholder, to act on it
// later only once it is resolved again.
struct PlaceholderBinding {
  core::PlatformKey item_key;
  core::PlatformKey parent_key;
  std::string name;
  std::array<std::uint8_t, 32> identity_digest{};
  std::uint64_t generation = 0;
  std::int64_t created = 0;
  UsnFacts usn;
  std::int64_t parent_created = 0;
  std::string final_path;
};

std::expected<PlaceholderBinding, IdentityFailure> read_placeholder_binding(const RootAnchor& anchor,
                                                                            std::string_view relative_path,
                                                                            const SyncRootIdentity& registration);
// The item's current final path, once it is proven the bound item again.
std::expected<std::string, IdentityFailure> resolve_placeholder_binding(const RootAnchor& anchor,
                                                                        const PlaceholderBinding& binding,
                                                                        const SyncRootIdentity& registration);

}  // namespace velmora::windows
