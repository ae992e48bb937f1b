#pragma once

// The operations whose echoes of a present local object are still owed.

#include <expected>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The operation ids of the present object's echo expectations not yet
// "echoed" (the first 17 by sequence). STAND-IN (fails closed): resolving
// superseded upload chains is not built yet, so no operation is listed;
// callers that excuse the listed operations' unfinished work excuse none.
std::expected<std::vector<std::string>, StoreError> find_unechoed_operations_for_object(
    StateStore& store, const RootKey& root_key, const PlatformKey& platform_key);

}  // namespace velmora::core
