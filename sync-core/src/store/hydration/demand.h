#pragma once

// The placeholder side of on-demand downloads: a fetch callback's demand
// becomes a hydrate_range operation, and a dispatched hydrate_range operation
// is admitted again against the item's current facts before anything is
// downloaded. Both only read.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "store/local_conflict_store/fenced_hydration_request.h"
#include "model/operation/definition.h"
#include "model/operation/encoded_range.h"
#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Drawn anew each time the reconciler opens the store; the first input of the
// digest that names hydrate_range operations, so operation ids never carry
// over from one opening to the next.
using StoreInstanceId = std::array<std::uint8_t, 16>;

// [start, end); an open end means "to the end of the file".
struct DemandedRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end_exclusive;
};

struct HydrationDemand {
  std::uint8_t identity_form = placeholder_identity_blob_form;
  std::vector<std::uint8_t> identity;  // the placeholder identity blob as the platform gave it
  std::vector<DemandedRange> ranges;
  std::uint64_t request_key = 0;
};

// The definition planned for a demand. Callback-bound (its durability is
// process_local_callback): it must not outlive the process.
struct PlannedHydrationOperation {
  OperationDefinition definition;
};

inline constexpr std::size_t max_demand_ranges = 2;
inline constexpr std::size_t max_considered_resident_ranges = 512;

// The requested ranges less the resident ones, both ordered by start and
// free of overlaps. A fetch must still have something to do and the platform
// takes at most two ranges, so nothing left, or three parts or more, is none.
std::optional<std::vector<EncodedRange>> missing_hydration_ranges(const std::vector<EncodedRange>& requested,
                                                                  const std::vector<EncodedRange>& resident);

// Checks the demand against the linked item (a clean, active, present file
// placeholder, online-only or partially resident at its tree revision) and
// plans the ranges still missing: "hydrate-<hex>" where hex is the SHA-256 of
// the instance id, the root key, the request key, the identity blob and the
// final ranges. Everything that does not fit is invalid input; broken stored
// numbers are invalid stored data.
std::expected<PlannedHydrationOperation, StoreError> plan_hydration_demand(StateStore& store,
                                                                           const StoreInstanceId& store_instance_id,
                                                                           const RootKey& root_key,
                                                                           const HydrationDemand& demand);

// Re-checks a stored hydrate_range operation against its item and the root's
// authority and builds the fenced request for the dispatch's lease. The
// request carries the content version the item holds, or the tree revision
// when nothing is resident yet. A stored operation of the wrong shape is
// invalid stored data; facts that no longer match are invalid input.
std::expected<HydrationRequest, StoreError> admit_hydration_demand(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   const HydrationDispatchContext& context);

}  // namespace velmora::core
