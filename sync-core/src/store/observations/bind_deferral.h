#pragma once

// Putting off a replacement bind whose file is in use: the obligation
// records "file_in_use" so the bind is tried again later, and the other open
// obligations of the same new file give way to it.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/reservations/bind_classification.h"

namespace velmora::core {

// In one deferred transaction. False, with nothing written, when the attempt
// is no longer the obligation's current one: not pending without a failure
// at this count, the authority moved, or the item's link no longer holds the
// token and the old file's facts.
std::expected<bool, StoreError> defer_bind_for_file_in_use(StateStore& store, const RootKey& root_key,
                                                           const BindAttempt& attempt);

}  // namespace velmora::core
