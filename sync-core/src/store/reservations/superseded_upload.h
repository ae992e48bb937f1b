#pragma once

// Whether an upload was cancelled because a newer local edit superseded it.
// Stand-in until the lineage upload listing exists: answers no, reading
// nothing, so such an upload's snapshot must still be stable to prove
// anything.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

std::expected<bool, StoreError> upload_superseded_by_local_mutation(StateStore& store, const RootKey& root_key,
                                                                    const OperationId& upload_operation_id);

}  // namespace velmora::core
