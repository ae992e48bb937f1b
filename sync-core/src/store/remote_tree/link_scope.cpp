#include "store/remote_tree/link_scope.h"

#include <utility>

namespace velmora::core {

std::expected<std::string, StoreError> read_link_scope_id(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id) {
  constexpr std::string_view sql = "SELECT scope_id FROM platform_item_links WHERE root_key=?1 AND item_id=?2";
  auto scope = store.connection().query_single_row(sql, {root_key.view(), item_id},
                                                   [](const sql::Row& row) { return row.text(0); });
  if (!scope) return std::unexpected(store_db_failure(StoreOperation::load, scope.error()));
  return std::move(*scope);
}

}  // namespace velmora::core
