#include "store/observations/local_collision_projection.h"

namespace velmora::core {

std::expected<bool, StoreError> stage_local_collision_projection(StateStore&, const RootKey&,
                                                                 const CompletedCollisionScan&, bool) {
  return std::unexpected(StoreError::unavailable("local collision projection staging not available"));
}

}  // namespace velmora::core
