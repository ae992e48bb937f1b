#pragma once

// Whether the open pre-operation proposals of a file let its local object be
// replaced by a new incarnation.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the present object with `platform_key` has no pre-operation
// proposal that is not completed. STAND-IN (fails closed): the check that
// would still admit some open proposals is not built yet, so any open
// proposal answers no. Read-only.
std::expected<bool, StoreError> open_proposals_admit_replacement(StateStore& store, const RootKey& root_key,
                                                                 const PlatformKey& platform_key);

}  // namespace velmora::core
