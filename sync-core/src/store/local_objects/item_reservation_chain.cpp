#include "store/local_objects/item_reservation_chain.h"

#include <optional>
#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr int max_chain_rows = 129;

// ?1 root, ?2 scope, ?3 item: its parent, whether it is the scope's root
// and whether it holds its own name under its parent.
constexpr std::string_view chain_step_sql =
    "SELECT tree.parent_item_id, EXISTS(SELECT 1 FROM scope_root_identities AS scope_root "
    "WHERE scope_root.root_key=tree.root_key AND scope_root.scope_id=tree.scope_id "
    "AND scope_root.item_id=tree.item_id), EXISTS(SELECT 1 FROM namespace_reservations AS reservation "
    "WHERE reservation.root_key=tree.root_key AND reservation.scope_id=tree.scope_id "
    "AND reservation.parent_identity=tree.parent_item_id AND reservation.reservation_owner_kind='item' "
    "AND reservation.reservation_owner_id=tree.item_id AND reservation.selected_name=tree.name) "
    "FROM sync_tree_items AS tree WHERE tree.root_key=?1 AND tree.scope_id=?2 AND tree.item_id=?3 "
    "AND tree.tombstone=0";

struct ChainStep {
  std::optional<std::string> parent;
  bool scope_root = false;
  bool reserved = false;
};

sql::Result<ChainStep> read_chain_step(const sql::Row& row) {
  ChainStep r;
  return sql::RowColumns(row)(r.parent)(r.scope_root)(r.reserved).finish(std::move(r));
}

}  // namespace

std::expected<bool, StoreError> item_reservation_chain_reaches_scope_root(StateStore& store, const RootKey& root_key,
                                                                          std::string_view scope_id,
                                                                          std::string_view item_id) {
  std::string current(item_id);
  for (int read = 0; read < max_chain_rows; ++read) {
    auto step = sql::optional_row(store.connection().query_single_row(
        chain_step_sql, {root_key.view(), scope_id, current}, read_chain_step, sql::Caching::uncached));
    if (!step) return std::unexpected(store_db_failure(StoreOperation::load, step.error()));
    if (!*step) return false;
    if ((*step)->scope_root) return true;
    if (!(*step)->parent || !(*step)->reserved) return false;
    current = std::move(*(*step)->parent);
  }
  return false;
}

}  // namespace velmora::core
