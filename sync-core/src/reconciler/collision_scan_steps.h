#pragma once

// The store families' own steps of a collision scan's activation and of the
// collision plan it opens, as the reconciler runs them.

#include <optional>

#include "store/forms/scan_state.h"
#include "store/roots/collision_plan.h"
#include "store/roots/collision_scan_activation.h"

namespace velmora::core {

// Stateless; each step is its owning family's operation on the store it is
// handed.
CollisionScanSteps& store_collision_scan_steps() noexcept;

// The steps see the announced scan by its three naming words; the fourth
// (the authority generation) is fenced by the plan itself.
ReconcilerRootIdentity reconciler_root_identity(const std::optional<ScanState>& scan) noexcept;

}  // namespace velmora::core
