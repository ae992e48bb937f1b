#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the item's runtime state holds exactly this content, partially or
// wholly resident.
std::expected<bool, StoreError> runtime_content_matches(StateStore& store, const RootKey& root_key,
                                                        std::string_view item_id, std::int64_t content_version,
                                                        std::int64_t bound_revision, std::string_view fingerprint);

// Whether the operation holds a committed "range" checkpoint with exactly
// these facts.
struct RangeCheckpointFacts {
  std::int64_t segment_ordinal = 0;
  std::int64_t range_start = 0;
  std::int64_t range_end_exclusive = 0;
  std::int64_t logical_bytes = 0;
  std::int64_t content_revision = 0;
  std::string_view content_fingerprint;
};
std::expected<bool, StoreError> committed_range_checkpoint_exists(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id,
                                                                  const RangeCheckpointFacts& facts);

}  // namespace velmora::core
