#pragma once

// Reads of the hydrate_range task store that a callback transfer settlement
// relies on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// How the request's latest attempt was already settled.
enum class SettledTransferAnswer : std::uint8_t {
  cancelled_callback_lost = 1,
  succeeded = 3,
};

// Whether the request's latest attempt is already settled "succeeded" (no
// failure category) or "cancelled" with "callback_lost", with the hydration
// target still matching for that state, a real lease and a finish time not
// before its start. `required_finish_unix_ms` pins the finish time (to tell
// the settlement just attempted from an older one); an observation also
// requires the link and every non-replaced linked object to sit at that file
// and USN. Nothing when neither holds. Read-only.
std::expected<std::optional<SettledTransferAnswer>, StoreError> probe_settled_transfer_outcome(
    StateStore& store, const RootKey& root_key, const HydrationRequest& request,
    std::optional<std::int64_t> required_finish_unix_ms, const std::optional<HydratedFileObservation>& observation);

// The number of transfer checkpoint rows of the operation, of any kind.
std::expected<std::int64_t, StoreError> count_transfer_checkpoints(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id);

}  // namespace velmora::core
