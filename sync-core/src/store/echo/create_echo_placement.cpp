#include "store/echo/create_echo_placement.h"

namespace velmora::core {

std::expected<bool, StoreError> create_echo_placement_settled(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
