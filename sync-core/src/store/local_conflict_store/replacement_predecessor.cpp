#include "store/local_conflict_store/replacement_predecessor.h"

namespace velmora::core {

std::expected<bool, StoreError> find_replacement_predecessor(StateStore&, const RootKey&, const PlatformKey&,
                                                             std::int64_t) {
  return false;
}

}  // namespace velmora::core
