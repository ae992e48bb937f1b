#include "store/operation_store/activity_store/download_activity_candidates.h"

namespace velmora::core {

std::expected<std::vector<std::string>, StoreError> select_download_activity_candidates(StateStore&, const RootKey&,
                                                                                       std::size_t) {
  return std::unexpected(StoreError::unavailable("download activity candidates not available"));
}

}  // namespace velmora::core
