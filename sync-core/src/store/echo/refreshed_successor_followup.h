#pragma once

// Whether a clean file that was replaced because the service refreshed its
// resident content has a recorded successor: the committed refresh, the
// object it left carrying the file and, where the link moved on since, the
// replacement bind that took it there. Reads only, inside the caller's
// transaction.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/local_objects/refresh_checkpoint_lease.h"

namespace velmora::core {

// The refreshes that may have replaced `source` (a replaced, clean file of
// `item_id` whose base revision is at least `minimum_base_revision` and older
// than the refresh), each with the successor it committed, in the order the
// store finds them; in replaced mode at most two. A failing read is {load,
// sqlite}; a successor id that is not one is {load, invalid_stored_data}.
std::expected<std::vector<RefreshSuccessorCandidate>, StoreError> find_refresh_successor_candidates(
    StateStore& store, const RootKey& root_key, const LocalObjectId& source, std::string_view item_id,
    std::int64_t minimum_base_revision, RefreshSuccessorMode mode);

// `source` is the replaced object of `item_id`, whose base revision is at
// least `minimum_base_revision`. Linked: the first candidate refresh (in the
// order found) whose checkpoint and lease agree with its successor decides.
// Replaced: exactly one candidate, and it agrees. Failures of the listing
// and of the agreement check pass through.
std::expected<bool, StoreError> refreshed_successor_followup(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& source, std::string_view item_id,
                                                             std::int64_t minimum_base_revision,
                                                             RefreshSuccessorMode mode);

}  // namespace velmora::core
