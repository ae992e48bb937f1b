#include "local_object_store/remote_remove_retirement.h"

namespace velmora::core {

// STAND-IN (fails closed): the removal certificate is not built yet, so no
// local object is retired on the strength of an unproven removal.
std::expected<void, StoreError> retire_item_local_object_after_remove(StateStore&, std::string_view,
                                                                     const RemoteApplyAttemptContext&) {
  return std::unexpected(StoreError::unavailable("local object retirement after a remove is not available"));
}

}  // namespace velmora::core
