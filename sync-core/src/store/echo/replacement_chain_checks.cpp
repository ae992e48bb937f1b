#include "store/echo/replacement_chain_checks.h"

#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view item_link_has_unsettled_object_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects o "
    "JOIN platform_item_links l ON l.root_key=o.root_key AND l.item_id=o.linked_item_id "
    "AND l.platform_local_identity=o.platform_key "
    "WHERE o.root_key=?1 AND o.linked_item_id=?2 AND l.link_token=?3 AND l.link_state='present' "
    "AND o.lifecycle<>'replaced' AND NOT (o.lifecycle='present' AND o.dirty_state='clean'))";

}  // namespace

std::expected<bool, StoreError> item_link_has_unsettled_object(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id,
                                                              std::span<const std::uint8_t> link_token) {
  auto found = store.connection().query_i64(item_link_has_unsettled_object_sql,
                                            {root_key.view(), item_id, sql::blob(link_token)});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
