#include "store/remote_tree/link_scope.h"
#include "store/roots/remote_item_statements.h"

#include <utility>

namespace velmora::core {

std::expected<std::string, StoreError> read_link_scope_id(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id) {
  auto scope = store.connection().query_single_row(remote_item_sql::link_scope, {root_key.view(), item_id},
                                                   [](const sql::Row& row) { return row.text(0); });
  if (!scope) return std::unexpected(store_db_failure(StoreOperation::load, scope.error()));
  return std::move(*scope);
}

}  // namespace velmora::core
