#pragma once

// One bounded step of projecting the remote tree onto the local folder as
// the root's final plan.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/collision_plan.h"

namespace velmora::core {

// The running totals after the step and whether more work remains; inside
// the caller's transaction. STAND-IN (fails closed): the final plan
// projection is not built yet: always the unavailable failure, writing
// nothing.
std::expected<CollisionPlanSteps::Projection, StoreError> project_final_plan_placements(
    StateStore& store, const RootKey& root_key, bool macos, std::string_view scan_id,
    const CollisionPlanTotals& running, const ReconcilerRootIdentity& identity);

}  // namespace velmora::core
