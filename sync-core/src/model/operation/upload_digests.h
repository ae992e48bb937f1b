#pragma once

// The fixed-layout digests that tie an upload to the file version it sends,
// the attempt that sends it, the storage object that receives its parts and
// the request whose answer may be trusted, with the small checks built on
// them. Each digest spells out its own framing; they really differ (byte
// order, tag terminator, length prefixes, truncation), so none is shared.
// Everything here is pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/journal_values.h"
#include "model/operation/payload_bodies.h"

namespace velmora::core {

// ---- the file version an upload was taken from ----

enum class StableParentKind : std::uint8_t { root_anchor = 1, platform_directory = 2 };

struct UsnJournalPosition {
  std::array<std::uint8_t, 8> journal_id{};
  std::uint64_t usn = 0;

  friend bool operator==(const UsnJournalPosition&, const UsnJournalPosition&) = default;
};

// One observed version of a local file, as the local object and its current
// placement record it.
struct UploadObservationFacts {
  PlatformKey platform_key;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t creation_evidence = 0;
  std::uint64_t modified_100ns = 0;
  std::uint64_t size = 0;
  std::optional<UsnJournalPosition> usn_position;  // present when both journal id and USN are
  PlatformKey stable_parent_platform_key;
  std::uint64_t stable_parent_creation_100ns = 0;
  StableParentKind stable_parent_kind = StableParentKind::root_anchor;

  friend bool operator==(const UploadObservationFacts&, const UploadObservationFacts&) = default;
};

// The provenance of an upload: the facts, and the stored provenance fields
// with the commitment over them. The extra values are the callers' and are
// not covered by the commitment.
class UploadSourceProvenance {
 public:
  UploadSourceProvenance(UploadObservationFacts facts, UploadSnapshotProvenance provenance)
      : facts_(std::move(facts)), provenance_(provenance) {}

  const UploadObservationFacts& facts() const noexcept { return facts_; }
  const UploadSnapshotProvenance& provenance() const noexcept { return provenance_; }

  std::optional<std::uint64_t> extra_number;
  void replace_followup(std::optional<NamespaceContentFollowupV1> followup) { followup_ = std::move(followup); }
  std::optional<NamespaceContentFollowupV1> followup() const { return followup_; }
  void set_note(std::optional<std::string> note) { note_ = std::move(note); }
  std::optional<std::string> note() const { return note_; }

  // Equal when the stored provenance fields are.
  friend bool operator==(const UploadSourceProvenance& a, const UploadSourceProvenance& b) noexcept {
    return a.provenance_ == b.provenance_;
  }

 private:
  UploadObservationFacts facts_;
  UploadSnapshotProvenance provenance_;
  std::optional<NamespaceContentFollowupV1> followup_;
  std::optional<std::string> note_;
};

// The observation commitment: big-endian integers, 201 bytes hashed with a
// USN journal position and 185 without.
UploadSourceProvenance upload_snapshot_provenance_digest(const LocalObjectId& local_object_id,
                                                         const UploadObservationFacts& facts);

// ---- the attempt an outcome belongs to ----

// Little-endian integers; the operation id is hashed without a length prefix.
Digest32 upload_attempt_binding_digest(std::string_view operation_id, std::uint64_t attempt_number,
                                       std::uint64_t lease_generation, const InFlightToken& in_flight_token,
                                       const Digest32& client_mutation_id);
Digest32 upload_attempt_binding_of(const UploadAttemptContext& context);

// ---- the storage object that receives an upload's parts ----

// The three 32-byte values of one stored part: the storage object's key (the
// same for every part of one upload), the SHA-256 of the part's bytes, and
// the storage's own receipt value for the part.
struct UploadPartStorage {
  Digest32 storage_key{};
  Digest32 part_sha256{};
  Digest32 storage_receipt{};

  friend bool operator==(const UploadPartStorage&, const UploadPartStorage&) = default;
};

using StorageContext = std::array<std::uint8_t, 16>;

// The first 16 bytes of a tagged SHA-256 of the storage key.
StorageContext upload_storage_context(const Digest32& storage_key);

struct UploadStoragePins {
  std::optional<StorageContext> storage_context;
  std::optional<Digest32> storage_key;

  friend bool operator==(const UploadStoragePins&, const UploadStoragePins&) = default;
};

struct UploadPartTarget {
  UploadAttemptContext attempt;
  std::uint64_t segment_ordinal = 0;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_exclusive = 0;
  UploadStoragePins pins;
};

struct UploadRequestTarget {
  UploadAttemptContext attempt;
  UploadStoragePins pins;
};

// A stored part's proof: the storage values, the authenticator over them and
// the part's MD5.
struct UploadPartProof {
  UploadPartStorage storage;
  Digest32 authenticator{};
  Digest16 part_md5{};

  friend bool operator==(const UploadPartProof&, const UploadPartProof&) = default;
};

struct AcceptedUploadPart {
  UploadAttemptContext attempt;
  std::uint64_t segment_ordinal = 0;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_exclusive = 0;
  StorageContext storage_context{};
  std::array<std::uint8_t, 16> acceptance{};
  std::optional<UploadPartProof> proof;  // multipart uploads with a checksum contract only
};

bool upload_attempt_binding_for_part(const UploadPartTarget& target, const Digest32& binding);

// The attempt context of a first attempt that sends the whole file in one
// request; nothing for anything else.
std::optional<UploadAttemptContext> single_request_upload_attempt(const UploadPartTarget& target);

bool part_accepts_storage_key(const UploadPartTarget& target, const Digest32& storage_key);
// Like the part check, but a target that pins no storage context accepts nothing.
bool request_accepts_storage_key(const UploadRequestTarget& target, const Digest32& storage_key);

// Authenticator of a part proof: a zero-terminated tag, little-endian
// integers, the operation id after its own length.
Digest32 upload_part_authenticator(const UploadPartStorage& storage, const Digest16& part_md5,
                                   std::string_view operation_id, const UploadContentPayloadV1& upload,
                                   std::uint64_t segment_ordinal, std::uint64_t range_start,
                                   std::uint64_t range_end_exclusive);

enum class UploadPartRefusal : std::uint8_t {
  missing_part_md5,
  length_mismatch,
  storage_context_mismatch,
  storage_key_mismatch,
};
std::string_view word(UploadPartRefusal refusal) noexcept;

// Accepts one stored part for its target; the target is consumed whatever
// the answer.
std::expected<AcceptedUploadPart, UploadPartRefusal> accept_upload_part_storage(
    UploadPartTarget target, const UploadPartStorage& storage, std::uint64_t length,
    std::optional<Digest16> part_md5);

// ---- the storage checksum the service reports ----

struct ParsedStorageChecksum {
  Digest16 md5{};
  std::optional<std::uint32_t> part_count;  // the multipart form
  std::uint64_t first = 0;
  std::int64_t second = 0;

  friend bool operator==(const ParsedStorageChecksum&, const ParsedStorageChecksum&) = default;
};

// 32 hex digits (a text of exactly 32 characters is lower-cased first), or 32
// lower-case hex digits, "-" and a part count of 1 to 4294967295 without a
// leading zero. Nothing for anything else, for a first number of 0 or a
// negative second one.
std::optional<ParsedStorageChecksum> parse_storage_checksum(std::uint64_t first, std::int64_t second,
                                                            std::string_view text);

// ---- the request whose answer may be trusted ----

// The upload's checksum text: with a checksum contract the storage MD5 and,
// when not 0, "-" and the part count; without one the snapshot MD5. Lower
// case; the echo expectation stores the same text.
std::string upload_checksum_text(const UploadContentPayloadV1& upload);

// The de-duplication digest of an update of an existing remote file.
Digest32 upload_update_dedup_request_digest(const Digest32& client_mutation_id, std::string_view checksum_text,
                                            std::string_view expected_item_id,
                                            std::string_view expected_parent_item_id,
                                            std::uint64_t expected_revision, std::uint64_t size,
                                            std::uint64_t request_content_version);

// The de-duplication digest of a new file created in a folder.
Digest32 upload_create_dedup_request_digest(const Digest32& client_mutation_id, std::string_view checksum_text,
                                            std::string_view parent_item_id, std::string_view relative_path,
                                            std::uint64_t size);

}  // namespace velmora::core
