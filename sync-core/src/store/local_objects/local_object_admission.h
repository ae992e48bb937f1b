#pragma once

// Admitting a re-observed local object whose placement changed only in its
// collision key (the name's folded form): its reservation has to move to the
// new key together with the object.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the observation commit hands on unchanged to the admission.
struct LocalObjectAdmissionContext {
  std::int64_t observed_unix_ms = 0;
};

// STAND-IN until the local object admission is built: moving a reservation
// to a new collision key is not done yet, so every admission is refused
// ("unavailable") and the caller's batch rolls back rather than recording
// an object whose reservation no longer fits its placement.
std::expected<bool, StoreError> admit_local_object(StateStore& store, const RootKey& root_key,
                                                   const LocalObjectId& local_object_id,
                                                   std::string_view observed_placement,
                                                   const LocalObjectAdmissionContext& context);

}  // namespace velmora::core
