#include "store/remote_tree/renamed_replacement_base.h"

namespace velmora::core {

std::expected<bool, StoreError> renamed_replacement_base_match(StateStore&, const RootKey&, const PlatformKey&,
                                                               std::int64_t, bool) {
  return false;
}

}  // namespace velmora::core
