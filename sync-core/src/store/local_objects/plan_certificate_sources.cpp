#include "store/local_objects/plan_certificate_sources.h"

namespace velmora::core {

std::expected<std::vector<std::string>, StoreError> settled_echo_operations_for_object(StateStore&, const RootKey&,
                                                                                       const LocalObjectId&) {
  return std::vector<std::string>{};
}

std::expected<int, StoreError> load_namespace_certificate_source(StateStore&, const RootKey&, const OperationId&) {
  return 0;
}

std::expected<bool, StoreError> object_content_lineage_settled(StateStore&, const RootKey&, const LocalObjectId&) {
  return false;
}

}  // namespace velmora::core
