#include "store/local_conflict_retirement/business_child_link.h"

#include "store/local_conflict_retirement/business_child_operation.h"

namespace velmora::core {

std::expected<bool, StoreError> classify_business_child_link(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  auto recorded = is_business_child_operation(store, root_key.view(), operation_id.view());
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) {
    return std::unexpected(StoreError::invalid_input("business child placeholder planning is not available"));
  }
  return false;
}

}  // namespace velmora::core
