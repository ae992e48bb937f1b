#include "store/conflicts/conflict_collision_snapshots.h"

namespace velmora::core {

std::expected<CollisionPlanSteps::ConflictPage, StoreError> snapshot_conflict_collisions(
    StateStore&, const RootKey&, std::string_view, bool, const std::optional<std::string>&,
    const ReconcilerRootIdentity&) {
  return std::unexpected(StoreError::unavailable("conflict collision snapshots not available"));
}

}  // namespace velmora::core
