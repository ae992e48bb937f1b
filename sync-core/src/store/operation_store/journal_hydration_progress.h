#pragma once

// How much of a placeholder download is done, read from the hydration's
// "range" checkpoints. Every recorded range is checked against the task, the
// remote tree item and the other ranges on the way: a checkpoint that does
// not fit is reported as invalid stored data, never counted. Read only,
// inside whatever transaction the caller holds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/encoded_range.h"
#include "model/operation/identifier.h"
#include "model/operation/payload.h"
#include "model/operation/transfer_segment_fit.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct HydrationTransferProgress {
  bool total_known = false;
  std::uint64_t total_bytes = 0;  // the requested ranges' sum, or the payload's snapshot total
  std::uint64_t done_bytes = 0;   // logical bytes of the accepted checkpoints
  bool complete = false;          // every requested range fully recorded, and done equals the total

  friend bool operator==(const HydrationTransferProgress&, const HydrationTransferProgress&) = default;
};

// One checkpoint row as the fold reads it.
struct HydrationCheckpointRow {
  std::string checkpoint_kind;
  std::int64_t committed = 0;
  std::int64_t segment_ordinal = 0;
  std::int64_t logical_bytes = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;
  std::optional<std::int64_t> content_revision;
  std::optional<std::string> content_fingerprint;
};

// The hydration's remote tree item, when it has one.
struct HydrationTreeFacts {
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
  std::optional<std::string> content_hash;
};

// The running fold of one hydration's checkpoints, in ordinal order; every
// refusal is "invalid_stored_data". Fixed state besides the requested
// ranges (at most 512) and the first fingerprint.
class HydrationProgressFold {
 public:
  static std::expected<HydrationProgressFold, StoreError> start(const OperationPayload& payload,
                                                                std::optional<std::uint64_t> expected_revision,
                                                                std::optional<HydrationTreeFacts> tree,
                                                                bool covered_by_directory_delete);
  std::expected<void, StoreError> add(const HydrationCheckpointRow& row);
  // A "succeeded" latest attempt with an incomplete result is refused.
  std::expected<HydrationTransferProgress, StoreError> finish(std::optional<AttemptState> latest_state) const;

 private:
  std::expected<void, StoreError> check_row(const HydrationCheckpointRow& row) const;
  std::expected<void, StoreError> check_tree(const std::string& fingerprint) const;

  std::optional<TransferProgressPayload> progress_;
  std::optional<std::uint64_t> expected_revision_;
  std::optional<HydrationTreeFacts> tree_;
  bool covered_ = false;
  TransferTotal total_;
  std::vector<EncodedRange> ranges_;
  std::optional<std::string> fingerprint_;
  std::optional<std::int64_t> last_ordinal_;
  std::size_t rows_ = 0;
  std::uint64_t done_ = 0;
  bool all_full_ = true;
};

// The download's progress for the activity views. The affected identities
// must be a JSON array of exactly one bounded identifier (the item).
std::expected<HydrationTransferProgress, StoreError> load_hydration_progress(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, const OperationPayload& payload,
    std::optional<std::uint64_t> expected_revision, std::string_view affected_identities,
    std::optional<AttemptState> latest_state);

}  // namespace velmora::core
