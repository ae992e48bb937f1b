#pragma once

// Continuing an interrupted upload exactly where its record stops: the
// committed segments are read back in order, each checked against the
// upload's description and the segment rule, and folded into the prefix the
// executor continues from. A segment out of order, recorded against another
// revision, or disagreeing with the segments before it is refused, never
// merged.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "model/digest.h"
#include "model/item_state/content_checksum.h"
#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The committed prefix of an upload.
struct UploadSourcePrefix {
  // Fed with every part of a multipart upload under a checksum contract.
  ContentDigestAccumulator digest;
  std::uint64_t next_ordinal = 0;  // the ordinal the next segment must have
  // The storage context of the parts' storage object, or the first half of
  // the content digest: the same for every segment of one upload.
  std::optional<std::array<std::uint8_t, 16>> source_value;
  bool any_segment = false;
};

// Where an unfinished upload continues.
struct UploadResumePoint {
  std::uint64_t segment_ordinal = 0;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_exclusive = 0;
  UploadSourcePrefix prefix;
  std::optional<Digest32> prefix_digest;  // with a checksum contract; the prefix stays open
};

struct UploadResumePlan {
  std::optional<UploadResumePoint> resume;  // none: every segment is committed
  bool complete() const noexcept { return !resume.has_value(); }
};

// Replays the committed segments inside the caller's transaction. A row that
// breaks the segment rule, names another kind or revision, has a malformed
// fingerprint, leaves a gap or changes the source value is
// "invalid_stored_data"; a part proof whose authenticator or storage object
// differs, a part the prefix refuses, or parts whose MD5s do not make the
// contract's storage MD5 is "checkpoint_mismatch". A description whose
// revision is out of the stored range is "invalid_operation".
std::expected<UploadSourcePrefix, StoreError> replay_upload_source_prefix(StateStore& store, const RootKey& root_key,
                                                                          const OperationId& operation_id,
                                                                          const UploadContentPayloadV1& upload);

// The running attempt's next step, read in a transaction of its own that is
// always rolled back: complete, or the segment to send next with the prefix.
// Lease 0, or an attempt that is not the running upload's, is
// "invalid_transition"; a lost lease "stale_lease"; more segments than the
// upload has "invalid_stored_data".
std::expected<UploadResumePlan, StoreError> plan_upload_resume(StateStore& store, const RootKey& root_key,
                                                               const UploadAttemptContext& attempt);

}  // namespace velmora::core
