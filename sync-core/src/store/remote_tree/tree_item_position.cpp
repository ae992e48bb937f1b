#include "store/remote_tree/tree_item_position.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view tree_item_position_sql =
    "SELECT scope_id,parent_item_id,revision,tombstone FROM sync_tree_items WHERE root_key=?1 AND item_id=?2";

sql::Result<TreeItemPosition> position_of(const sql::Row& row) {
  TreeItemPosition p;
  sql::RowColumns columns(row);
  columns(p.scope_id)(p.parent_item_id)(p.revision)(p.tombstone);
  return columns.finish(std::move(p));
}

}  // namespace

sql::Result<std::optional<TreeItemPosition>> read_tree_item_position(sql::Connection& conn, std::string_view root_key,
                                                                     std::string_view item_id) {
  return sql::optional_row(conn.query_single_row(tree_item_position_sql, {root_key, item_id}, position_of));
}

}  // namespace velmora::core
