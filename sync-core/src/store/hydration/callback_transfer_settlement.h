#pragma once

// Settles the hydrate_range attempt that served a platform fetch callback once
// the callback ended: succeeded when every requested range is durably
// committed, cancelled as "callback_lost" when the callback ended before that.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the hydration side knows about the callback that finished: its fence
// and whether the platform cancelled it.
struct FinishedCallbackFacts {
  Digest32 fence_digest{};
  bool cancelled = false;
};

enum class TransferSettlementOutcome : std::uint8_t {
  Succeeded = 0,         // settled "succeeded" now
  Cancelled = 1,         // settled "cancelled" with "callback_lost", now or earlier
  AlreadySucceeded = 3,  // had already been settled "succeeded"
  Stale = 4,             // the request does not match the journal; nothing written
};

std::expected<TransferSettlementOutcome, StoreError> settle_callback_transfer_attempt(
    StateStore& store, const RootKey& root_key, const HydrationRequest& request,
    const std::optional<HydratedFileObservation>& observation, const std::optional<FinishedCallbackFacts>& finished,
    std::int64_t now_unix_ms);

}  // namespace velmora::core
