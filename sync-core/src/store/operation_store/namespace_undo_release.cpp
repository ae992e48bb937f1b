#include "store/operation_store/namespace_undo_release.h"

namespace velmora::core {

std::expected<bool, StoreError> release_pending_dependents(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
