#include "store/item_runtime/scan_identity_projection.h"

namespace velmora::core {

std::expected<void, StoreError> project_scan_identity(StateStore&, const RootKey&, const CollisionScanEntry&,
                                                      const ReconcilerRootIdentity&) {
  return std::unexpected(StoreError::unavailable("scan identity projection not available"));
}

}  // namespace velmora::core
