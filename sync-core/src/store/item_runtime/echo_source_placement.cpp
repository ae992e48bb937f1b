#include "store/item_runtime/echo_source_placement.h"

namespace velmora::core {

std::expected<bool, StoreError> find_echo_source_matching_placement(StateStore&, const RootKey&, const PlatformKey&,
                                                                    EchoSourceSelector) {
  return false;
}

}  // namespace velmora::core
