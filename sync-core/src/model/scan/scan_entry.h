#pragma once

// One record per file or folder a local scan met, the batches that carry them
// to the reconciler, and the entry digests with their order-independent sums.
// The digests are a stored format: the scanner, the collision staging of the
// store and the scan de-duplication all recompute them and must feed exactly
// the same bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"

namespace velmora::core {

enum class ScanEntryKind : std::uint8_t { file, folder };
std::string_view word(ScanEntryKind kind) noexcept;  // "file", "folder"

// Change-journal facts of one entry.
struct UsnFacts {
  std::array<std::uint8_t, 8> journal_id{};  // big-endian, as the store's journal_id columns hold it
  std::int64_t usn = 0;

  friend bool operator==(const UsnFacts&, const UsnFacts&) = default;
};

// What the scanner established about one entry, in the order the terminal
// digest takes it.
struct ScanIdentityFacts {
  PlatformKey platform_key;
  std::uint64_t creation_100ns = 0;
  std::uint64_t modified_100ns = 0;
  std::optional<UsnFacts> usn_facts;  // none when the journal could not be read consistently
  std::string placement;              // the entry's echo placement JSON text, 1 to 65,536 bytes
  // Set by the local scanner from what it observed; carried and digested
  // here, interpreted there.
  std::array<bool, 4> scan_state_flags{};
  bool zero_storage_cloud_proof = false;

  friend bool operator==(const ScanIdentityFacts&, const ScanIdentityFacts&) = default;
};

// Why an entry has no identity facts. The value is the entry's one-byte code;
// "no failure" is the absence of a value, not a ninth kind.
enum class ScanEntryFailure : std::uint8_t {
  invalid_relative_path = 0,
  access_denied = 1,
  disappeared = 2,
  unsupported = 3,
  reparse = 4,
  ambiguous_hardlink = 5,
  containment = 6,
  mismatch = 7,
};
// The name written into the terminal digest, e.g. "access_denied".
std::string_view word(ScanEntryFailure failure) noexcept;
std::optional<ScanEntryFailure> scan_entry_failure_from_code(std::uint8_t code) noexcept;

// An entry carries identity facts (and no failure), a failure (and no facts),
// or neither while it is being built; `platform_key` equals the facts' key
// whenever both are present. Size and time are checked for sign by the store
// when it stages the entry, not here.
struct LocalScanEntry {
  std::string relative_placement;
  std::string local_identity;
  std::int64_t size = 0;
  std::int64_t modified_unix_ms = 0;
  ScanEntryKind kind = ScanEntryKind::file;
  std::optional<PlatformKey> platform_key;
  std::optional<ScanIdentityFacts> identity_facts;
  std::optional<ScanEntryFailure> failure;

  friend bool operator==(const LocalScanEntry&, const LocalScanEntry&) = default;
};

// Attaches identity facts: the entry takes a copy of the facts' platform key,
// drops any facts it had and its failure.
LocalScanEntry scan_entry_with_digest(LocalScanEntry entry, ScanIdentityFacts facts);
// Marks the entry as failed: no platform key, no facts, the failure recorded.
LocalScanEntry reset_scan_entry(LocalScanEntry entry, ScanEntryFailure failure);

inline constexpr std::string_view scan_entry_terminal_tag = "sync-local-scan-entry-v4";
inline constexpr std::string_view scan_entry_collision_tag = "sync-local-scan-entry-v1";
inline constexpr std::string_view zero_storage_cloud_proof_marker = "zero-storage-cloud-proof-v1";

// Covers the facts and the failure as well as the visible columns.
Digest32 scan_entry_terminal_digest(const LocalScanEntry& entry);
// Covers exactly the collision projection's columns: placement, kind, local
// identity, size and modification time.
Digest32 scan_entry_collision_digest(const LocalScanEntry& entry);

// The running set digest of a scan: wrapping 256-bit sums of the entries'
// digests, so the order of visiting does not matter (an entry visited twice
// counts twice). Stored as staging_collision_digest (`collision_digest`),
// staging_collision_terminal_digest (`terminal_digest`) and
// staging_collision_entry_count (`entry_count`).
struct ScanDigestAccumulator {
  Digest32 terminal_digest{};
  Digest32 collision_digest{};
  std::uint64_t entry_count = 0;

  friend bool operator==(const ScanDigestAccumulator&, const ScanDigestAccumulator&) = default;
};

enum class ScanDigestError : std::uint8_t { entry_count_overflow };
std::string_view word(ScanDigestError error) noexcept;

// Adds both digests of the entry and counts it. When the count is already at
// its largest value the sums have been updated all the same and the count is
// left as it was; the caller abandons the scan.
std::expected<void, ScanDigestError> scan_entry_digest(ScanDigestAccumulator& accumulator,
                                                       const LocalScanEntry& entry);

// The completion facts of a whole scan, sent with its final batch.
struct ScanTerminalSummary {
  Digest32 terminal_digest{};
  std::uint64_t entry_count = 0;

  friend bool operator==(const ScanTerminalSummary&, const ScanTerminalSummary&) = default;
};

// Three non-zero words; their meaning belongs to the batch's producers and
// the local-scan requests.
struct ScanBatchIdentity {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;

  friend bool operator==(const ScanBatchIdentity&, const ScanBatchIdentity&) = default;
};

// One batch of a scan on its way to the reconciler. The batch owns its
// entries.
struct LocalScanBatch {
  std::optional<ScanTerminalSummary> terminal_summary;
  std::optional<ScanBatchIdentity> batch_identity;
  std::string scan_id;
  std::vector<LocalScanEntry> entries;
  bool final = false;     // the last batch of its scan
  bool targeted = false;  // the batch belongs to a targeted scan
  std::optional<Digest32> opaque_value;  // carried unchanged for the batch's producers

  friend bool operator==(const LocalScanBatch&, const LocalScanBatch&) = default;
};

enum class ScanBatchRefusal : std::uint8_t { invalid_input };
std::string_view word(ScanBatchRefusal refusal) noexcept;

// Sets the batch identity when all three words are non-zero; otherwise the
// batch, with all its entries, is dropped.
std::expected<LocalScanBatch, ScanBatchRefusal> attach_scan_identity_facts(LocalScanBatch batch, std::uint64_t first,
                                                                           std::uint64_t second, std::uint64_t third);

}  // namespace velmora::core
