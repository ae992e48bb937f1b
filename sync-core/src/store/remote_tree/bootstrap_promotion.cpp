#include "store/remote_tree/bootstrap_promotion.h"

namespace velmora::core {

std::expected<void, StoreError> promote_bootstrap(StateStore&, const RootKey&, const std::string&, std::int64_t,
                                                  std::int64_t, const std::string&, std::int64_t) {
  return std::unexpected(StoreError::unavailable("bootstrap promotion is not available"));
}

}  // namespace velmora::core
