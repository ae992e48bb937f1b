#pragma once

// A stable snapshot copy reads one local file from start to end under a read
// oplock, re-proving the file before every read, and either copies the bytes
// into a destination or only digests them. At the end the size, SHA-256 and
// MD5 of what was read must equal the expected ones, so a snapshot that
// completes is a byte-exact copy of a file nobody wrote while it was read.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/item_state/snapshot_binding_facts.h"
#include "model/preservation_identity/preservation_copy.h"
#include "raw/api/api.h"
#include "raw/file_identity.h"
#include "stable_snapshot/snapshot_hook.h"
#include "stable_snapshot/snapshot_source.h"

namespace velmora::windows {

// What a copy is checked against: the facts the store bound the snapshot
// to, under the source's root-relative path, and the content expected.
struct SnapshotCopyBinding {
  bool content_known = false;
  std::string relative_path;  // "/" between names
  core::PlatformKey root_key;
  core::SnapshotBindingFacts facts;
  std::uint64_t expected_size = 0;
  core::Digest32 expected_sha256{};
  core::Digest16 expected_md5{};
};

// The facts of a preserved copy bound to the snapshot it was copied from:
// the copy's key (0..32), its folder's key (32..64), the SHA-256 (64..96),
// the MD5 (96..112), the copy's and the folder's creation times (112..128,
// big-endian) and the size (128..136, big-endian). Nothing is bound unless
// both keys are well formed, on the snapshot's volume, the copy a file other
// than the snapshot's source and the folder a folder, both creation times
// are non-zero, and size and digests are the snapshot's.
std::optional<core::DestinationObservation> bind_file_and_parent_keys(
    const SnapshotCopyBinding& binding, const core::PlatformKey& entry, std::int64_t entry_created,
    const core::PlatformKey& parent, std::int64_t parent_created, std::uint64_t size, const core::Digest32& sha256,
    const core::Digest16& md5);

// Either ends a run with "cancelled": the caller's token, or the provider's
// gate closing.
struct SnapshotCancellation {
  std::stop_token token;
  std::function<bool()> gate_open;
  bool cancelled() const { return token.stop_requested() || (gate_open && !gate_open()); }
};

// Copies into `destination` (written synchronously from its position);
// `destination_failed` becomes 2 when a write to it failed or fell short.
// 255 or a category; the source is released either way.
std::uint8_t copy_stable_snapshot(std::unique_ptr<SnapshotSource> source, const SnapshotCopyBinding& binding,
                                  win::HANDLE destination, std::uint8_t& destination_failed,
                                  std::shared_ptr<SnapshotHook> hook);
// The same, ended with "cancelled" when `cancel` says so before the first
// step, before every read, while waiting and after every write.
std::uint8_t copy_stable_snapshot_cancellable(std::unique_ptr<SnapshotSource> source,
                                              const SnapshotCopyBinding& binding, win::HANDLE destination,
                                              std::uint8_t& destination_failed, const SnapshotCancellation& cancel,
                                              std::shared_ptr<SnapshotHook> hook);

// The same, opening the binding's path under `root` first (read data, no
// recall, full sharing). A source that cannot be opened ends the run at
// once: access_unavailable when access was denied or the platform failed,
// superseded for anything else (gone, moved, replaced, a reparse point).
std::uint8_t copy_stable_snapshot(const RootAnchor& root, const SnapshotCopyBinding& binding, win::HANDLE destination,
                                  std::uint8_t& destination_failed, std::shared_ptr<SnapshotHook> hook);
std::uint8_t copy_stable_snapshot_cancellable(const RootAnchor& root, const SnapshotCopyBinding& binding,
                                              win::HANDLE destination, std::uint8_t& destination_failed,
                                              const SnapshotCancellation& cancel, std::shared_ptr<SnapshotHook> hook);

struct ContentSnapshot {
  std::uint64_t size = 0;
  core::Digest32 sha256{};
  core::Digest16 md5{};
};
// Only digests the bytes; the source must sit at `relative_path`.
std::expected<ContentSnapshot, SnapshotFailureCategory> digest_stable_snapshot(
    std::unique_ptr<SnapshotSource> source, const SnapshotCopyBinding& binding, std::string_view relative_path,
    const SnapshotCancellation& cancel, std::shared_ptr<SnapshotHook> hook);

}  // namespace velmora::windows
