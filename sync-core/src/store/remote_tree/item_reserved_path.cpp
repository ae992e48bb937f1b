#include "store/remote_tree/item_reserved_path.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "store/remote_tree/tree_item_position.h"

namespace velmora::core {
namespace {

constexpr std::string_view is_scope_root_sql =
    "SELECT EXISTS(SELECT 1 FROM scope_root_identities WHERE root_key=?1 AND scope_id=?2 AND item_id=?3)";

// LIMIT 2 so that a duplicate reservation is seen without reading more.
constexpr std::string_view reserved_name_sql =
    "SELECT selected_name FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND reservation_owner_kind='item' AND reservation_owner_id=?4 LIMIT 2";

bool acceptable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<std::string>, ReservedPathRefusal> resolve_item_reserved_path(StateStore& store,
                                                                                       std::string_view root_key,
                                                                                       std::string_view scope_id,
                                                                                       std::string_view item_id) {
  const auto refuse = std::unexpected(ReservedPathRefusal::unresolvable);
  sql::Connection& conn = store.connection();
  std::unordered_set<std::string> visited;
  std::vector<std::string> names;
  std::size_t joined = 0;
  std::string current(item_id);
  for (;;) {
    if (!visited.insert(current).second) return refuse;
    auto step = read_tree_item_position(conn, root_key, current);
    if (!step || !*step || (*step)->scope_id != scope_id || (*step)->tombstone) return refuse;
    auto root = conn.query_i64(is_scope_root_sql, {root_key, scope_id, current});
    if (!root) return refuse;
    if (*root != 0) {
      if (names.empty()) return refuse;
      std::reverse(names.begin(), names.end());
      return names;
    }
    const std::optional<std::string>& parent = (*step)->parent_item_id;
    if (!parent) return refuse;
    auto reserved = conn.query_rows(reserved_name_sql, {root_key, scope_id, *parent, current},
                                    [](const sql::Row& row) { return row.text(0); });
    if (!reserved || reserved->size() != 1) return refuse;
    std::string& name = reserved->front();
    if (!acceptable_name(name) || names.size() >= max_reserved_path_names) return refuse;
    joined += name.size() + (names.empty() ? 0 : 1);
    if (joined > max_reserved_path_bytes) return refuse;
    names.push_back(std::move(name));
    current = *parent;
  }
}

}  // namespace velmora::core
