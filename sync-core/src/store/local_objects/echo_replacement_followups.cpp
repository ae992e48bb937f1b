#include "store/local_objects/echo_replacement_followups.h"

namespace velmora::core {

std::expected<bool, StoreError> file_update_echo_bind_targets(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> echo_replacement_destination_placement(StateStore&, const RootKey&,
                                                                       const OperationId&) {
  return false;
}

std::expected<bool, StoreError> next_bind_after_echo_tail(StateStore&, const RootKey&, const OperationId&,
                                                          const OperationId&) {
  return false;
}

}  // namespace velmora::core
