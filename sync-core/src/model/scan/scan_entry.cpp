#include "model/scan/scan_entry.h"

#include <limits>
#include <utility>

#include "model/item_state/be256.h"

namespace velmora::core {

std::string_view word(ScanEntryKind kind) noexcept {
  switch (kind) {
    case ScanEntryKind::file: return "file";
    case ScanEntryKind::folder: return "folder";
  }
  return "unknown";
}

std::string_view word(ScanEntryFailure failure) noexcept {
  switch (failure) {
    case ScanEntryFailure::invalid_relative_path: return "invalid_relative_path";
    case ScanEntryFailure::access_denied: return "access_denied";
    case ScanEntryFailure::disappeared: return "disappeared";
    case ScanEntryFailure::unsupported: return "unsupported";
    case ScanEntryFailure::reparse: return "reparse";
    case ScanEntryFailure::ambiguous_hardlink: return "ambiguous_hardlink";
    case ScanEntryFailure::containment: return "containment";
    case ScanEntryFailure::mismatch: return "mismatch";
  }
  return "unknown";
}

std::optional<ScanEntryFailure> scan_entry_failure_from_code(std::uint8_t code) noexcept {
  if (code > static_cast<std::uint8_t>(ScanEntryFailure::mismatch)) return std::nullopt;
  return static_cast<ScanEntryFailure>(code);
}

std::string_view word(ScanDigestError error) noexcept {
  switch (error) {
    case ScanDigestError::entry_count_overflow: return "entry_count_overflow";
  }
  return "unknown";
}

std::string_view word(ScanBatchRefusal refusal) noexcept {
  switch (refusal) {
    case ScanBatchRefusal::invalid_input: return "invalid_input";
  }
  return "unknown";
}

LocalScanEntry scan_entry_with_digest(LocalScanEntry entry, ScanIdentityFacts facts) {
  entry.platform_key = facts.platform_key;
  entry.identity_facts = std::move(facts);
  entry.failure.reset();
  return entry;
}

LocalScanEntry reset_scan_entry(LocalScanEntry entry, ScanEntryFailure failure) {
  entry.platform_key.reset();
  entry.identity_facts.reset();
  entry.failure = failure;
  return entry;
}

namespace {

// The fields both digests share, after their tag and zero byte:
// LP(relative_placement) LP(kind word) LP(local_identity) BE64(size)
// BE64(modified_unix_ms), where LP is a 64-bit big-endian byte count and the
// bytes.
void feed_visible_columns(Sha256Writer& w, const LocalScanEntry& entry) {
  w.framed_be(entry.relative_placement)
      .framed_be(word(entry.kind))
      .framed_be(entry.local_identity)
      .i64_be(entry.size)
      .i64_be(entry.modified_unix_ms);
}

std::uint8_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

// Framing: sha256("sync-local-scan-entry-v4" + 0x00 + visible columns, then
//   platform key:   0x01 + LP(32 bytes) | 0x00
//   identity facts: 0x01 + LP(key) + BE64(creation) + BE64(modified)
//                        + usn (0x01 + LP(8-byte journal id) + BE64(usn) | 0x00)
//                        + LP(placement) + four flag bytes
//                        + "zero-storage-cloud-proof-v1" raw when proved (nothing otherwise)
//                   | 0x00
//   failure:        0x01 + LP(failure name) | 0x00).
Digest32 scan_entry_terminal_digest(const LocalScanEntry& entry) {
  Sha256Writer w;
  w.tag(scan_entry_terminal_tag).zero();
  feed_visible_columns(w, entry);

  if (entry.platform_key) {
    w.u8(1).framed_be(entry.platform_key->view());
  } else {
    w.u8(0);
  }

  if (const auto& facts = entry.identity_facts) {
    w.u8(1).framed_be(facts->platform_key.view()).u64_be(facts->creation_100ns).u64_be(facts->modified_100ns);
    if (facts->usn_facts) {
      w.u8(1).framed_be(facts->usn_facts->journal_id).i64_be(facts->usn_facts->usn);
    } else {
      w.u8(0);
    }
    w.framed_be(facts->placement);
    for (const bool f : facts->scan_state_flags) w.u8(flag(f));
    // No length prefix: presence alone changes the byte count.
    if (facts->zero_storage_cloud_proof) w.text(zero_storage_cloud_proof_marker);
  } else {
    w.u8(0);
  }

  if (entry.failure) {
    w.u8(1).framed_be(word(*entry.failure));
  } else {
    w.u8(0);
  }
  return w.finish();
}

// Framing: sha256("sync-local-scan-entry-v1" + 0x00 + visible columns).
Digest32 scan_entry_collision_digest(const LocalScanEntry& entry) {
  Sha256Writer w;
  w.tag(scan_entry_collision_tag).zero();
  feed_visible_columns(w, entry);
  return w.finish();
}

std::expected<void, ScanDigestError> scan_entry_digest(ScanDigestAccumulator& accumulator,
                                                       const LocalScanEntry& entry) {
  wrapping_add_be256(accumulator.terminal_digest, scan_entry_terminal_digest(entry));
  wrapping_add_be256(accumulator.collision_digest, scan_entry_collision_digest(entry));
  if (accumulator.entry_count == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ScanDigestError::entry_count_overflow);
  }
  ++accumulator.entry_count;
  return {};
}

std::expected<LocalScanBatch, ScanBatchRefusal> attach_scan_identity_facts(LocalScanBatch batch, std::uint64_t first,
                                                                           std::uint64_t second, std::uint64_t third) {
  if (first == 0 || second == 0 || third == 0) return std::unexpected(ScanBatchRefusal::invalid_input);
  batch.batch_identity = ScanBatchIdentity{first, second, third};
  return batch;
}

}  // namespace velmora::core
