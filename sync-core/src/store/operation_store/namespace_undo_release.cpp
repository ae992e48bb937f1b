#include "store/operation_store/namespace_undo_release.h"

#include "store/operation_store/journal_release.h"

namespace velmora::core {

std::expected<bool, StoreError> release_pending_dependents(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  return namespace_undo_completed(store, root_key, operation_id);
}

}  // namespace velmora::core
