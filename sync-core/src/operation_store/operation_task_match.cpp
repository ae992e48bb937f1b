#include "operation_store/operation_task_match.h"

namespace velmora::core {

std::expected<bool, StoreError> find_matching_operation_task(StateStore&, std::string_view, std::string_view,
                                                             std::string_view, std::int64_t) {
  return false;
}

}  // namespace velmora::core
