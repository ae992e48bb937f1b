#include "store/roots/target_placement.h"

#include <algorithm>
#include <set>
#include <utility>

#include "model/item_state/placement.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

namespace {

using Failure = PlacementResolutionError;
template <class T>
using Resolved = std::expected<T, Failure>;

constexpr std::size_t max_components = 256;
constexpr std::size_t max_component_list_bytes = 262400;

constexpr std::string_view tree_row_sql =
    "SELECT tree.scope_id,tree.parent_item_id,tree.name,tree.kind,tree.revision,runtime.applied_revision,"
    "tree.tombstone FROM sync_tree_items AS tree LEFT JOIN item_runtime_states AS runtime "
    "ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";
constexpr std::string_view live_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND scope_id=?3 AND tombstone=0)";
constexpr std::string_view settled_runtime_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states WHERE root_key=?1 AND scope_id=?2 AND item_id=?3 "
    "AND applied_revision=?4 AND remote_lifecycle='active' AND placeholder_presence='present' "
    "AND local_mutation_state='clean' AND pending_remote_action='none' AND conflict_state='none' "
    "AND base_revision IS NULL AND base_content_version IS NULL AND base_content_fingerprint IS NULL "
    "AND pending_revision IS NULL AND pending_content_version IS NULL AND pending_content_fingerprint IS NULL)";
constexpr std::string_view item_reservation_sql =
    "SELECT scope_id,parent_identity,collision_key,selected_name FROM namespace_reservations "
    "WHERE root_key=?1 AND reservation_owner_kind='item' AND reservation_owner_id=?2 LIMIT 2";

struct TreeRow {
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::string kind;
  std::int64_t revision = 0;
  std::optional<std::int64_t> applied_revision;
  std::int64_t tombstone = 0;

  // Created remotely but never applied: a scope root not yet materialised.
  bool is_root_placeholder() const { return revision == 0 && !applied_revision && kind == "folder"; }
};

sql::Result<TreeRow> read_tree_row(const sql::Row& row) {
  TreeRow r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_item_id)(r.name)(r.kind)(r.revision)(r.applied_revision)(
             r.tombstone)
      .finish(std::move(r));
}

struct Reservation {
  std::string scope_id;
  std::string parent_identity;
  std::string collision_key;
  std::string selected_name;
};

sql::Result<Reservation> read_reservation(const sql::Row& row) {
  Reservation r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_identity)(r.collision_key)(r.selected_name).finish(std::move(r));
}

struct Ancestor {
  std::string item_id;
  TreeRow row;
  bool needs_reservation = false;
};

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= max_identifier_bytes &&
         !validate_name_component(PlacementPlatform::windows, name);
}

// "/" gives nothing; otherwise the checked components after the leading "/".
Resolved<std::vector<std::string>> virtual_path_components(std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/')) {
    return std::unexpected(Failure::invalid);
  }
  std::vector<std::string> out;
  if (path.size() == 1) return out;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (validate_name_component(PlacementPlatform::windows, part)) return std::unexpected(Failure::invalid);
    out.emplace_back(part);
    if (slash == std::string_view::npos) return out;
    rest = rest.substr(slash + 1);
  }
}

struct Scope {
  std::vector<std::string> components;
  std::optional<std::string> root_item_id;
};

Resolved<Scope> read_scope(sql::Connection& conn, const RootKey& root_key, std::string_view scope_id) {
  auto path = load_scope_virtual_path(conn, root_key.view(), scope_id);
  if (!path) return std::unexpected(path.error().is_no_rows() ? Failure::invalid : Failure::database);
  auto root = sql::optional_row(load_scope_root_item(conn, root_key.view(), scope_id));
  if (!root) return std::unexpected(Failure::database);
  auto components = virtual_path_components(*path);
  if (!components) return std::unexpected(components.error());
  return Scope{std::move(*components), std::move(*root)};
}

// A parent that no live row of the scope holds; a failing read counts as live.
bool parent_gone(sql::Connection& conn, const RootKey& root_key, std::string_view scope_id,
                 std::string_view parent_id) {
  auto live = conn.query_i64(live_parent_sql, {root_key.view(), parent_id, scope_id}, sql::Caching::uncached);
  return live && *live == 0;
}

// Upwards from the start to the scope root (or a detached root); the
// accepted ancestors, nearest first.
Resolved<std::vector<Ancestor>> walk_up(sql::Connection& conn, const RootKey& root_key, std::string_view scope_id,
                                        const Scope& scope, std::string start,
                                        std::optional<std::string_view> detached_root_candidate) {
  std::vector<Ancestor> accepted;
  std::set<std::string> visited;
  std::optional<std::string> current = std::move(start);
  bool first = true;
  while (current) {
    if (!visited.insert(*current).second || visited.size() > max_placement_walk_items) {
      return std::unexpected(Failure::ancestry_limit);
    }
    auto row = conn.query_single_row(tree_row_sql, {root_key.view(), *current}, read_tree_row, sql::Caching::uncached);
    if (!row) return std::unexpected(row.error().is_no_rows() ? Failure::invalid : Failure::database);
    const bool detached = row->is_root_placeholder() && detached_root_candidate == *current &&
                          (!row->parent_item_id || parent_gone(conn, root_key, scope_id, *row->parent_item_id));
    const bool scope_root = scope.root_item_id == *current;
    if (row->scope_id != scope_id || row->tombstone != 0) return std::unexpected(Failure::invalid);
    const bool settled = row->applied_revision && row->revision >= 0 && *row->applied_revision == row->revision;
    if (!detached && !(scope_root && row->is_root_placeholder()) && !settled) return std::unexpected(Failure::invalid);
    if (!valid_name(row->name)) return std::unexpected(Failure::invalid);
    if (scope_root) {
      if (row->kind != "folder") return std::unexpected(Failure::invalid);
      break;
    }
    std::optional<std::string> parent = row->parent_item_id;
    accepted.push_back(Ancestor{std::move(*current), std::move(*row), !first && !detached});
    first = false;
    if (detached) break;
    if (!parent && scope.root_item_id) return std::unexpected(Failure::invalid);
    current = std::move(parent);
  }
  return accepted;
}

// The ancestor is settled at its tree revision and holds exactly one item
// reservation under its parent, of its own name and path.
Resolved<void> prove_reserved(sql::Connection& conn, const RootKey& root_key, std::string_view scope_id,
                              const Ancestor& ancestor, const SerializedPlacement& placement) {
  if (!ancestor.row.parent_item_id || ancestor.row.kind != "folder") return std::unexpected(Failure::invalid);
  auto settled = conn.query_i64(settled_runtime_sql,
                                {root_key.view(), scope_id, ancestor.item_id, ancestor.row.revision},
                                sql::Caching::uncached);
  if (!settled) return std::unexpected(Failure::database);
  if (*settled == 0) return std::unexpected(Failure::invalid);
  auto reservations = conn.query_rows(item_reservation_sql, {root_key.view(), ancestor.item_id}, read_reservation,
                                      sql::Caching::uncached);
  if (!reservations) return std::unexpected(Failure::database);
  if (reservations->size() != 1) return std::unexpected(Failure::invalid);
  const Reservation& r = reservations->front();
  if (r.scope_id != scope_id || r.parent_identity != *ancestor.row.parent_item_id ||
      r.collision_key != placement.collision_key || r.selected_name != ancestor.row.name) {
    return std::unexpected(Failure::invalid);
  }
  return {};
}

bool within_list_bounds(const std::vector<std::string>& components) {
  if (components.empty() || components.size() > max_components) return false;
  std::size_t total = 0;
  for (const std::string& c : components) {
    if (c.size() > max_identifier_bytes) return false;
    total += c.size() + 1;
  }
  return total <= max_component_list_bytes;
}

}  // namespace

std::string_view word(PlacementResolutionError e) noexcept {
  switch (e) {
    case PlacementResolutionError::invalid: return "invalid";
    case PlacementResolutionError::database: return "database";
    case PlacementResolutionError::ancestry_limit: return "ancestry_limit";
  }
  return "invalid";
}

std::expected<std::vector<std::string>, PlacementResolutionError> resolve_remote_item_target_placement(
    StateStore& store, const RootKey& root_key, std::string_view scope_id,
    std::optional<std::string_view> start_parent_id, std::optional<std::string_view> start_item_id,
    std::optional<std::string_view> leaf_name, std::optional<std::string_view> detached_root_candidate) {
  auto& conn = store.connection();
  auto scope = read_scope(conn, root_key, scope_id);
  if (!scope) return std::unexpected(scope.error());
  std::vector<std::string> components = scope->components;

  const auto start = start_parent_id ? start_parent_id : start_item_id;
  if (start) {
    auto ancestors = walk_up(conn, root_key, scope_id, *scope, std::string(*start), detached_root_candidate);
    if (!ancestors) return std::unexpected(ancestors.error());
    std::reverse(ancestors->begin(), ancestors->end());
    for (const Ancestor& ancestor : *ancestors) {
      components.push_back(ancestor.row.name);
      if (!ancestor.needs_reservation) continue;
      if (!scope->root_item_id) return std::unexpected(Failure::invalid);
      const auto placement = placement_from_component_list(PlacementPlatform::windows, components);
      if (!placement) return std::unexpected(Failure::invalid);
      if (auto proven = prove_reserved(conn, root_key, scope_id, ancestor, *placement); !proven) {
        return std::unexpected(proven.error());
      }
    }
  }
  if (leaf_name) {
    if (!valid_name(*leaf_name)) return std::unexpected(Failure::invalid);
    components.emplace_back(*leaf_name);
  }
  if (!within_list_bounds(components)) return std::unexpected(Failure::invalid);
  return components;
}

}  // namespace velmora::core
