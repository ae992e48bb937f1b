#include "store/remote_tree/item_reserved_path.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace velmora::core {
namespace {

constexpr std::string_view tree_step_sql =
    "SELECT scope_id, parent_item_id, tombstone FROM sync_tree_items WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view is_scope_root_sql =
    "SELECT EXISTS(SELECT 1 FROM scope_root_identities WHERE root_key=?1 AND scope_id=?2 AND item_id=?3)";

// LIMIT 2 so that a duplicate reservation is seen without reading more.
constexpr std::string_view reserved_name_sql =
    "SELECT selected_name FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND reservation_owner_kind='item' AND reservation_owner_id=?4 LIMIT 2";

struct TreeStep {
  std::string scope_id;
  std::optional<std::string> parent;
  std::int64_t tombstone = 0;
};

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
    auto step = conn.query_single_row(tree_step_sql, {root_key, current}, [](const sql::Row& row) -> sql::Result<TreeStep> {
      TreeStep s;
      auto scope = row.text(0);
      if (!scope) return std::unexpected(scope.error());
      auto parent = row.opt_text(1);
      if (!parent) return std::unexpected(parent.error());
      auto tombstone = row.i64(2);
      if (!tombstone) return std::unexpected(tombstone.error());
      s.scope_id = std::move(*scope);
      s.parent = std::move(*parent);
      s.tombstone = *tombstone;
      return s;
    });
    if (!step || step->scope_id != scope_id || step->tombstone != 0) return refuse;
    auto root = conn.query_i64(is_scope_root_sql, {root_key, scope_id, current});
    if (!root) return refuse;
    if (*root != 0) {
      if (names.empty()) return refuse;
      std::reverse(names.begin(), names.end());
      return names;
    }
    if (!step->parent) return refuse;
    auto reserved = conn.query_rows(reserved_name_sql, {root_key, scope_id, *step->parent, current},
                                    [](const sql::Row& row) { return row.text(0); });
    if (!reserved || reserved->size() != 1) return refuse;
    std::string& name = reserved->front();
    if (!acceptable_name(name) || names.size() >= max_reserved_path_names) return refuse;
    joined += name.size() + (names.empty() ? 0 : 1);
    if (joined > max_reserved_path_bytes) return refuse;
    names.push_back(std::move(name));
    current = *step->parent;
  }
}

}  // namespace velmora::core
