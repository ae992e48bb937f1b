#pragma once

// Staging a completed local scan as the root's collision projection, before
// the scan can become the root's active collision scan.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/collision_scan_activation.h"

namespace velmora::core {

// True once the scan's projection is fully staged on the root's row; false
// asks for another call. Runs inside the caller's transaction.
// STAND-IN (fails closed): the staging of the projection (stale rows,
// entries, counts and digests) is not built yet: always the unavailable
// failure, writing nothing, so no scan is promoted on unstaged facts.
std::expected<bool, StoreError> stage_local_collision_projection(StateStore& store, const RootKey& root_key,
                                                                 const CompletedCollisionScan& scan, bool macos);

}  // namespace velmora::core
