#include "item_runtime_store/remote_apply_effect_commit.h"

namespace velmora::core {

// STAND-IN (fails closed): see the header.
std::expected<std::uint8_t, StoreError> commit_remote_apply_effect(StateStore&, std::string_view,
                                                                  const RemoteApplyAcknowledgement&, std::int64_t) {
  return std::unexpected(StoreError::unavailable("remote-apply writer commit is not available"));
}

}  // namespace velmora::core
