#include "store/observations/replacement_echo_followups.h"

namespace velmora::core {

std::expected<bool, StoreError> find_completed_replacement_bind(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> relocated_successor_followup(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> find_namespace_echo_replacement(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
