#include "store/observations/plan_echo_completion.h"

namespace velmora::core {

std::expected<bool, StoreError> check_echo_response_completion(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> baseless_namespace_source_certified(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
