#include "local_object_store/remote_apply_replacement.h"

namespace velmora::core {

// STAND-IN (fails closed): see the header.
std::expected<void, StoreError> replace_local_object_after_remote_apply(StateStore&, std::string_view,
                                                                       const AcknowledgedRemoteApply&, std::int64_t) {
  return std::unexpected(StoreError::unavailable("local object replacement after a remote apply is not available"));
}

}  // namespace velmora::core
