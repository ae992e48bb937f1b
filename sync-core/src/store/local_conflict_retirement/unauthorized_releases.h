#pragma once

// Releases of an original file that were begun but never authorized to touch
// the platform: nothing native happened, so they are cancelled and their
// conflict source goes back to its durable copy, to be released again later.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// At most this many releases are cancelled per call; the caller repeats
// while a full batch was cancelled.
inline constexpr std::int64_t unauthorized_release_batch = 128;

// In one transaction, the first releases of the root (by conflict,
// generation and turn) still "releasing" without effect authorization or
// guard certificate become "cancelled_before_native", no longer uncertain and
// with their observation deferred, and each one's source moves from
// "original_releasing" back to "copy_durable". The number cancelled.
std::expected<std::int64_t, StoreError> cancel_unauthorized_retirement_releases(StateStore& store,
                                                                                const RootKey& root_key);

}  // namespace velmora::core
