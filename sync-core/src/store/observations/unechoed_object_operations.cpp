#include "store/observations/unechoed_object_operations.h"

namespace velmora::core {

std::expected<std::vector<std::string>, StoreError> find_unechoed_operations_for_object(StateStore&,
                                                                                        const RootKey&,
                                                                                        const PlatformKey&) {
  return std::vector<std::string>{};
}

}  // namespace velmora::core
