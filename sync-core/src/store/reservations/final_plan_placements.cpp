#include "store/reservations/final_plan_placements.h"

namespace velmora::core {

std::expected<CollisionPlanSteps::Projection, StoreError> project_final_plan_placements(
    StateStore&, const RootKey&, bool, std::string_view, const CollisionPlanTotals&, const ReconcilerRootIdentity&) {
  return std::unexpected(StoreError::unavailable("final plan projection not available"));
}

}  // namespace velmora::core
