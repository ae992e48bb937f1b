#pragma once

// Records one byte range that a running hydration wrote to a placeholder's
// file: merges it into the item's committed resident ranges and grows the
// range checkpoint of the requested range it belongs to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/item_state/hydration_digest.h"
#include "model/item_state/resident_range.h"
#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct HydratedRangeCommit {
  HydrationRequest request;
  HydrationRange fetched;              // the bytes just written, [start, end)
  std::uint64_t segment_ordinal = 0;   // position of the requested range the write belongs to
  std::optional<HydratedFileObservation> observation;
};

enum class RangeCommitOutcome : std::uint8_t {
  Committed = 0,       // merged; the content is still incomplete
  Complete = 2,        // the committed ranges now form exactly [0, logical size)
  AlreadyCovered = 3,  // one committed range already held the fetched bytes
  Stale = 4,           // the request no longer matches the store; nothing written
};

// More merged ranges than this and the write is refused: every commit
// rewrites the item's ranges whole.
inline constexpr std::size_t max_merged_resident_ranges = 512;

// Sorts by (start, end) and joins ranges that overlap or touch; a joined range
// keeps the larger end and the larger checkpoint revision. Exposed for the
// merge table in the tests.
std::vector<ResidentRange> merge_resident_ranges(std::vector<ResidentRange> ranges);

std::expected<RangeCommitOutcome, StoreError> commit_hydrated_range(StateStore& store, const RootKey& root_key,
                                                                    const HydratedRangeCommit& commit);

}  // namespace velmora::core
