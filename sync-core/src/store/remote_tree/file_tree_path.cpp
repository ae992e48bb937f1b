#include "store/remote_tree/file_tree_path.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "model/item_state/placement.h"
#include "store/db/row_columns.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

namespace {

using Refused = std::unexpected<FileTreePathRefusal>;
constexpr Refused refused{FileTreePathRefusal::unresolvable};

struct TreeWalkRow {
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::string kind;
  std::int64_t tombstone = 0;
};

sql::Result<TreeWalkRow> read_tree_walk_row(const sql::Row& row) {
  TreeWalkRow r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_item_id)(r.name)(r.kind)(r.tombstone).finish(std::move(r));
}

bool acceptable_name(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

// The components and their joined length ("/" between neighbours), held to
// the limits as each one is added.
class Components {
 public:
  bool add(std::string name) {
    if (names_.size() >= max_file_tree_path_components) return false;
    const std::size_t joined = bytes_ + name.size() + (names_.empty() ? 0 : 1);
    if (joined > max_file_tree_path_bytes) return false;
    bytes_ = joined;
    names_.push_back(std::move(name));
    return true;
  }
  std::vector<std::string>& names() { return names_; }

 private:
  std::vector<std::string> names_;
  std::size_t bytes_ = 0;
};

// The scope's virtual path as components: "/" gives none; anything else
// must start with "/", not end with one, and split into acceptable names.
std::optional<std::vector<std::string>> virtual_path_components(std::string_view path) {
  if (path.empty() || path.size() > max_file_tree_path_bytes + 1 || path.front() != '/') return std::nullopt;
  if (path == "/") return std::vector<std::string>{};
  if (path.back() == '/') return std::nullopt;
  auto placement = placement_from_split_path(PlacementPlatform::windows, path.substr(1));
  if (!placement) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = placement->relative_path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// The names from the item up to (not including) the scope root, bottom up.
std::optional<std::vector<std::string>> names_below_scope_root(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view scope_id, std::string_view item_id) {
  std::set<std::string> visited;
  Components names;
  std::string current(item_id);
  while (true) {
    if (!visited.insert(current).second) return std::nullopt;
    auto row = conn.query_single_row(file_tree_path_sql::tree_walk_row, {root_key.view(), current},
                                     &read_tree_walk_row);
    if (!row) return std::nullopt;
    const bool first = visited.size() == 1;
    if (row->scope_id != scope_id || row->tombstone != 0) return std::nullopt;
    if (row->kind != (first ? "file" : "folder") || !acceptable_name(row->name)) return std::nullopt;
    auto is_root = conn.query_i64(file_tree_path_sql::is_scope_root_item, {root_key.view(), scope_id, current});
    if (!is_root) return std::nullopt;
    if (*is_root != 0) {
      if (names.names().empty()) return std::nullopt;
      return std::move(names.names());
    }
    if (!names.add(row->name) || !row->parent_item_id) return std::nullopt;
    current = *row->parent_item_id;
  }
}

}  // namespace

std::expected<std::vector<std::string>, FileTreePathRefusal> resolve_file_tree_path(sql::Connection& conn,
                                                                                    const RootKey& root_key,
                                                                                    std::string_view scope_id,
                                                                                    std::string_view item_id) {
  auto virtual_path = load_scope_virtual_path(conn, root_key.view(), scope_id);
  if (!virtual_path) return refused;
  auto scope_parts = virtual_path_components(*virtual_path);
  if (!scope_parts) return refused;
  auto names = names_below_scope_root(conn, root_key, scope_id, item_id);
  if (!names) return refused;
  std::reverse(names->begin(), names->end());

  Components path;
  for (std::string& part : *scope_parts)
    if (!path.add(std::move(part))) return refused;
  for (std::string& name : *names)
    if (!path.add(std::move(name))) return refused;
  if (path.names().empty()) return refused;
  return std::move(path.names());
}

}  // namespace velmora::core
