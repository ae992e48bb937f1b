#include "store/local_objects/echo_bound_object.h"

namespace velmora::core {

std::expected<bool, StoreError> find_echo_bound_local_object(StateStore&, const RootKey&, const PlatformKey&) {
  return false;
}

std::expected<bool, StoreError> completed_replacement_bind_exists(StateStore&, const RootKey&, const PlatformKey&) {
  return false;
}

}  // namespace velmora::core
