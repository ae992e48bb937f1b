#pragma once

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Moves the observed USN of the one clean file object linked to the hydrated
// item forward to what was read from the file after the write. True when that
// object was advanced, and also when no object is linked yet (nothing to keep
// in step); false when the object is not the one the link validated, or when
// several non-replaced objects claim the item. Writes only inside the caller's
// transaction.
std::expected<bool, StoreError> advance_hydrated_object_usn(StateStore& store, const RootKey& root_key,
                                                            const HydrationRequest& request,
                                                            const HydratedFileObservation& observation);

}  // namespace velmora::core
