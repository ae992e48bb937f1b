#pragma once

// Which present local object a scanned entry belongs to, recorded per scan.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/collision_scan_activation.h"

namespace velmora::core {

// Runs inside the caller's transaction; an existing match is kept.
// STAND-IN (fails closed): matching an entry to its object is not built
// yet: always the unavailable failure, writing nothing.
std::expected<void, StoreError> project_scan_identity(StateStore& store, const RootKey& root_key,
                                                      const CollisionScanEntry& entry,
                                                      const ReconcilerRootIdentity& identity);

}  // namespace velmora::core
