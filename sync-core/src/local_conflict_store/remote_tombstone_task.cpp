#include "local_conflict_store/remote_tombstone_task.h"

namespace velmora::core {

std::expected<bool, StoreError> load_eligible_remote_tombstone_task(StateStore&, std::string_view, std::string_view,
                                                                   std::string_view, std::int64_t) {
  return false;
}

}  // namespace velmora::core
