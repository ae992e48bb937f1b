#include "local_conflict_retirement/business_child_link.h"

namespace velmora::core {

constexpr std::string_view recorded_business_child_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_business_children WHERE root_key=?1 AND child_operation_id=?2)";

std::expected<bool, StoreError> classify_business_child_link(StateStore& store, std::string_view root_key,
                                                             std::string_view operation_id) {
  auto recorded = store.connection().query_i64(recorded_business_child_sql, {root_key, operation_id});
  if (!recorded) return std::unexpected(store_error_at(StoreOperation::load, recorded.error()));
  if (*recorded != 0) {
    return std::unexpected(StoreError::invalid_input("business child placeholder planning is not available"));
  }
  return false;
}

}  // namespace velmora::core
