#include "store/local_objects/successor_lane.h"

namespace velmora::core {

std::expected<bool, StoreError> local_object_replaced_by_successor(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& object) {
  constexpr std::string_view sql =
      "SELECT EXISTS(SELECT 1 FROM local_replacement_lanes WHERE root_key=?1 AND old_local_object_id=?2)";
  auto found = store.connection().query_i64(sql, {root_key.view(), object.bytes()});
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
