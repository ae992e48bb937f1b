#include "store/observations/bind_endpoint_echo.h"

namespace velmora::core {

std::expected<bool, StoreError> find_bind_endpoint_echo(StateStore&, const RootKey&, const OperationId&, bool) {
  return false;
}

}  // namespace velmora::core
