#pragma once

// Upload segments recorded as the transfer goes: one committed "logical"
// checkpoint row per finished segment, written under the running attempt's
// lease. Rows are contiguous from ordinal 0, each covers exactly the bytes
// the segment rule gives it, and once written a row is never rewritten: a
// repeated report must match it field for field.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_mutation_failure.h"
#include "store/operation_store/journal_rows.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::string_view logical_checkpoint_kind = "logical";
inline constexpr std::string_view range_checkpoint_kind = "range";

// The upload executor's report of one finished segment.
struct UploadSegmentOutcome {
  UploadAttemptContext attempt;  // description, operation, attempt number and lease
  std::uint64_t segment_ordinal = 0;
  std::uint64_t range_start = 0;  // the bytes the executor sent
  std::uint64_t range_end_exclusive = 0;
  Digest32 content_digest{};
  std::optional<UploadPartProof> part_proof;  // parts of a multipart upload with a checksum contract
};

// Records the segment in a transaction of its own and raises the attempt's
// checkpoint revision: `committed` with `checkpoint_recorded`. A report of a
// segment already recorded exactly so is `unchanged` and writes nothing.
// Refused, writing nothing: a lost lease ("stale_lease"); another attempt,
// description or a source that changed, an ordinal the upload does not have
// or out of turn, a range other than the segment's ("invalid_transition");
// a stored segment that differs ("checkpoint_mismatch"); numbers out of the
// stored range ("invalid_operation").
std::expected<OutcomeCommitResult, StoreError> record_upload_segment(StateStore& store, const RootKey& root_key,
                                                                     const UploadSegmentOutcome& outcome);

// The committed rows of `kind` below `ordinal`. Inside the caller's
// transaction.
std::expected<std::int64_t, StoreError> count_committed_segments_before(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id,
                                                                        std::string_view kind, std::int64_t ordinal);

// The row of `kind` and `ordinal`; none when there is none. Inside the
// caller's transaction.
std::expected<std::optional<TransferCheckpointRow>, StoreError> load_transfer_segment(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      const OperationId& operation_id,
                                                                                      std::string_view kind,
                                                                                      std::int64_t ordinal);

// The code a commit reports for a checkpoint of this kind.
CheckpointKindCode checkpoint_kind_code(std::string_view kind) noexcept;

}  // namespace velmora::core
