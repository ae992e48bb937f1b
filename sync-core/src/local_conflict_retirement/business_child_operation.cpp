#include "local_conflict_retirement/business_child_operation.h"

namespace velmora::core {
namespace {

constexpr std::string_view business_child_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_business_children WHERE root_key=?1 AND child_operation_id=?2)";

}  // namespace

std::expected<bool, StoreError> is_business_child_operation(StateStore& store, std::string_view root_key,
                                                            std::string_view operation_id) {
  auto found = store.connection().query_i64(business_child_sql, {root_key, operation_id});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
