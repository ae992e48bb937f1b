#include "store/remote_tree/item_local_placement.h"

#include <string>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

struct PlannedLocalPlacement {
  std::string relative_path;
  std::string kind;
};

sql::Result<PlannedLocalPlacement> read_planned_local_placement(const sql::Row& row) {
  PlannedLocalPlacement p;
  return sql::RowColumns(row)(p.relative_path)(p.kind).finish(std::move(p));
}

StoreError failed_read(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code());
}

StoreError broken_row() { return StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data); }

// The final plan keeps a local entry of the expected kind at exactly this placement.
std::expected<bool, StoreError> plan_confirms(StateStore& store, const RootKey& root_key, bool folder,
                                              PlacementPlatform platform, const SerializedPlacement& placement) {
  auto rows = store.connection().query_rows(item_local_placement_sql::planned_local_placements,
                                            {root_key.view(), placement.collision_key}, &read_planned_local_placement,
                                            sql::Caching::uncached);
  if (!rows) return std::unexpected(failed_read(rows.error()));
  const std::string_view wanted = folder ? "folder" : "file";
  for (const PlannedLocalPlacement& row : *rows) {
    if (row.kind != "file" && row.kind != "folder") return std::unexpected(broken_row());
    if (row.kind != wanted) continue;
    if (placement_from_native_path(platform, row.relative_path) == placement) return true;
  }
  return false;
}

}  // namespace

std::expected<LocalPlacementMatch, StoreError> item_local_placement_matches(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view item_id, bool folder,
                                                                           PlacementPlatform platform,
                                                                           const SerializedPlacement& placement) {
  auto paths = store.connection().query_rows(item_local_placement_sql::link_paths, {root_key.view(), item_id},
                                             [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
  if (!paths) return std::unexpected(failed_read(paths.error()));
  LocalPlacementMatch answer = LocalPlacementMatch::unlinked;
  for (const std::string& path : *paths) {
    auto linked = placement_from_native_path(platform, path);
    if (!linked) return std::unexpected(broken_row());
    answer = LocalPlacementMatch::elsewhere;
    if (*linked != placement) continue;
    auto confirmed = plan_confirms(store, root_key, folder, platform, placement);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (*confirmed) return LocalPlacementMatch::confirmed;
  }
  return answer;
}

}  // namespace velmora::core
