#pragma once

// The collision snapshots a root's conflicts still need once a new local
// scan is the active collision projection.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/collision_plan.h"

namespace velmora::core {

// One page of at most 128 conflicts after the cursor, inside the caller's
// transaction. STAND-IN (fails closed): not built yet: always the
// unavailable failure, writing nothing, so a collision plan stops before
// its conflict phase.
std::expected<CollisionPlanSteps::ConflictPage, StoreError> snapshot_conflict_collisions(
    StateStore& store, const RootKey& root_key, std::string_view scan_id, bool macos,
    const std::optional<std::string>& cursor, const ReconcilerRootIdentity& identity);

}  // namespace velmora::core
