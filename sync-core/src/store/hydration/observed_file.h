#pragma once

// The step a hydration write and its settlement share: the file read back
// after writing moves the linked object's and the link's validated USN
// forward, so the file the engine wrote is not mistaken for a local edit.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class LinkValidation : bool {
  any,        // the link may not be validated yet (a first write)
  validated,  // the link must already carry a validated USN
};

// True when both moved; false (the request is stale) when the object or the
// link is not the one the link bound under this epoch, or the USN would go
// back. Writes only inside the caller's transaction.
std::expected<bool, StoreError> advance_to_observed_file(StateStore& store, const RootKey& root_key,
                                                         const HydrationRequest& request,
                                                         const HydratedFileObservation& observation,
                                                         LinkValidation link);

}  // namespace velmora::core
