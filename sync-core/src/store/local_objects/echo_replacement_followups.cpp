#include "store/local_objects/echo_replacement_followups.h"

namespace velmora::core {

std::expected<bool, StoreError> file_update_echo_bind_targets(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> echo_replacement_destination_placement(StateStore&, const RootKey&,
                                                                       const OperationId&) {
  return false;
}

}  // namespace velmora::core
