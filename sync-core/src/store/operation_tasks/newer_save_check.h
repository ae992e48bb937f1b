#pragma once

// A save made while the upload of an earlier save is still under way is held
// back until the earlier uploads the caller still has in flight were echoed
// by the service and parked with their whole content committed; otherwise
// the newer content could reach the service before the older one settles.

#include <expected>
#include <span>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when an earlier upload of the new upload's save lineage that is named
// in `in_flight` has not yet been parked after its echo. An upload that
// continues no earlier save is false without reading the lineage; lineage
// members not in `in_flight` are not examined. A missing task or a failing
// payload read is {load, sqlite}; everything after it that fails (payloads,
// the lineage, its checks, a lineage that does not end at the named earlier
// upload) is {load, invalid_stored_data}. Writes nothing.
std::expected<bool, StoreError> newer_save_predecessors_pending(StateStore& store, const RootKey& root_key,
                                                                const OperationId& upload_operation_id,
                                                                std::span<const OperationId> in_flight);

}  // namespace velmora::core
