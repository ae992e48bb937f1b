#include "store/local_objects/scope_root_anchor.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "model/item_state/placement.h"
#include "model/operation/echo_placement_text.h"
#include "store/db/row_columns.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

namespace {

struct StableParentRow {
  std::optional<std::string> platform_key;
  std::optional<std::int64_t> creation_100ns;
};

sql::Result<StableParentRow> read_stable_parent_row(const sql::Row& row) {
  StableParentRow r;
  return sql::RowColumns(row)(r.platform_key)(r.creation_100ns).finish(std::move(r));
}

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The path's components below the scope root; none when the scope's virtual
// path does not lead it or a component is empty.
std::optional<std::vector<std::string_view>> components_below_scope(std::string_view virtual_path,
                                                                    std::string_view target_path) {
  if (!target_path.empty() && (target_path.front() == '/' || target_path.front() == '\\'))
    target_path.remove_prefix(1);
  auto components = split_components(target_path);
  if (virtual_path != "/") {
    if (virtual_path.empty() || virtual_path.front() != '/') return std::nullopt;
    auto scope_components = split_components(virtual_path.substr(1));
    if (scope_components.size() >= components.size()) return std::nullopt;
    for (std::size_t i = 0; i < scope_components.size(); ++i)
      if (scope_components[i] != components[i]) return std::nullopt;
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(scope_components.size()));
  }
  for (std::string_view c : components)
    if (c.empty()) return std::nullopt;
  return components;
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> resolve_scope_root_anchor(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                std::string_view scope_id,
                                                                                std::string_view target_path) {
  sql::Connection& conn = store.connection();
  auto virtual_path = load_scope_virtual_path(conn, root_key.view(), scope_id);
  if (!virtual_path) {
    if (virtual_path.error().kind == sql::DatabaseErrorKind::query_returned_no_rows) return std::nullopt;
    return std::unexpected(store_db_failure(StoreOperation::load, virtual_path.error()));
  }
  auto components = components_below_scope(*virtual_path, target_path);
  if (!components) return std::nullopt;
  auto placement = placement_from_component_list(
      PlacementPlatform::windows, std::vector<std::string>(components->begin(), components->end()));
  if (!placement) return std::nullopt;

  auto anchors = conn.query_rows(scope_root_anchor_sql::anchor, {root_key.view(), scope_id}, &read_stable_parent_row);
  if (!anchors) return std::unexpected(store_db_failure(StoreOperation::load, anchors.error()));
  if (anchors->size() != 1) return std::nullopt;
  StableParentRow& anchor = anchors->front();
  if (!anchor.platform_key || !anchor.creation_100ns || *anchor.creation_100ns < 0) return std::nullopt;

  std::string parent_kind = "root_anchor";
  std::string parent_key = std::move(*anchor.platform_key);
  auto parent_creation = static_cast<std::uint64_t>(*anchor.creation_100ns);
  // The stored collision key of an object is its folded path from the scope
  // root, so each folder is found by the folded prefix that ends at it.
  const std::string& folded = placement->collision_key;
  std::size_t slash = std::string::npos;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    slash = folded.find('/', slash == std::string::npos ? 0 : slash + 1);
    const std::string_view prefix = std::string_view(folded).substr(0, slash);
    auto folders = conn.query_rows(scope_root_anchor_sql::folder,
                                   {root_key.view(), scope_id, parent_kind, parent_key, prefix},
                                   &read_stable_parent_row);
    if (!folders) return std::unexpected(store_db_failure(StoreOperation::load, folders.error()));
    if (folders->size() != 1) return std::nullopt;
    StableParentRow& folder = folders->front();
    if (!folder.platform_key || !folder.creation_100ns || *folder.creation_100ns < 0) return std::nullopt;
    parent_kind = "platform_directory";
    parent_key = std::move(*folder.platform_key);
    parent_creation = static_cast<std::uint64_t>(*folder.creation_100ns);
  }
  return write_echo_placement_text(EchoPlacementParts{parent_kind, parent_key, parent_creation,
                                                      components->back(), folded});
}

}  // namespace velmora::core
