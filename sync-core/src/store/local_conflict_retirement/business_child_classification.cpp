#include "store/local_conflict_retirement/business_child_classification.h"

namespace velmora::core {

std::expected<bool, StoreError> classify_business_child_link(StateStore&, const RootKey&, const RetirementContext&,
                                                             const OperationDefinition&, bool) {
  return true;
}

}  // namespace velmora::core
