#pragma once

// Where an item stands in the remote tree: its scope, parent, revision and
// whether it is a tombstone, as its `sync_tree_items` row holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

struct TreeItemPosition {
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::int64_t revision = 0;
  bool tombstone = false;
};

// None when the root's tree has no such item. Runs inside the caller's
// transaction; the caller names the step a failure belongs to.
sql::Result<std::optional<TreeItemPosition>> read_tree_item_position(sql::Connection& conn, std::string_view root_key,
                                                                     std::string_view item_id);

}  // namespace velmora::core
