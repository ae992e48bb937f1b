#include "store/remote_tree/root_state.h"

namespace velmora::core {

std::expected<StoredRootState, StoreError> load_root_state(StateStore&, const RootKey&) {
  return std::unexpected(StoreError::unavailable("reading a root's stored state is not available"));
}

}  // namespace velmora::core
