#include "store/operation_tasks/local_plan_lineage.h"

namespace velmora::core {

std::expected<bool, StoreError> plan_supersession_consistent(StateStore&, const RootKey&, const OperationId&,
                                                             const EncodedPayload& plan,
                                                             std::span<const std::string> dependency_ids) {
  return !plan.supersession && dependency_ids.empty();
}

std::expected<bool, StoreError> plan_superseded_cleanly(StateStore&, const RootKey&, const OperationId&,
                                                        const EncodedPayload&, std::span<const std::string>,
                                                        std::span<const std::string>) {
  return false;
}

std::expected<bool, StoreError> load_local_mutation_plan(StateStore&, const RootKey&, const EncodedPayload&) {
  return false;
}

}  // namespace velmora::core
