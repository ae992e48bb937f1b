#pragma once

// Ends a callback-served hydration that cannot go on, and confirms a
// hydration that was cancelled because the item's remote metadata moved.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class HydrationStopOutcome : std::uint8_t {
  Recorded = 0,  // the journal recorded the outcome; committed
  Stale = 4,     // the attempt is no longer the one the request describes; rolled back
};

// Records the running attempt as "terminal_failed" with
// "download_traffic_blocked" when `traffic_blocked`, else as "blocked" with
// "reconcile_mutation". The traffic-blocked form also requires the range
// checkpoints already stored for the attempt to be whole and consistent with
// its task, since the attempt will not be retried to repair them.
std::expected<HydrationStopOutcome, StoreError> stop_callback_hydration_attempt(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const HydrationRequest& request,
                                                                                std::int64_t now_unix_ms,
                                                                                bool traffic_blocked);

// Success when the request's attempt was cancelled for invalidated remote
// metadata under its lease and the item's content is back to online-only;
// the invalid-input failure otherwise. Reads only.
std::expected<void, StoreError> confirm_hydration_invalidated(StateStore& store, const RootKey& root_key,
                                                              HydrationRequest request);

}  // namespace velmora::core
