#include "store/reservations/scope_path_for_parent.h"

#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

std::optional<SerializedPlacement> scope_placement(PlacementPlatform platform, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") return SerializedPlacement{platform, {}, {}};
  if (path.back() == '/') return std::nullopt;
  return placement_from_split_path(platform, path.substr(1));
}

}  // namespace

std::expected<std::optional<FinalPlanChildPlacement>, StoreError> load_scope_path_for_parent(
    StateStore& store, const RootKey& root_key, std::string_view scope_id, PlacementPlatform platform,
    const RemoteChangeRecord& record) {
  if (!record.item) return std::nullopt;
  const ManifestItem& body = *record.item;
  std::optional<std::string_view> parent;
  if (body.parent_item_id) parent = *body.parent_item_id;

  auto planned = resolve_final_plan_child_placement(store.connection(), root_key, scope_id, platform, parent, body.name);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (*planned || !parent) return std::move(*planned);

  auto path = sql::optional_row(store.connection().query_single_row(
      scope_path_sql::scope_path_for_root_folder, {root_key.view(), scope_id, *parent},
      [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached));
  if (!path) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, path.error().sqlite_code()));
  if (!*path) return std::nullopt;

  auto scope = scope_placement(platform, **path);
  if (!scope) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
  auto child = child_placement(platform, *scope, body.name);
  if (!child) return std::nullopt;
  return FinalPlanChildPlacement{std::move(*child), true};
}

}  // namespace velmora::core
