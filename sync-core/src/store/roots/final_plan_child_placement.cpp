#include "store/roots/final_plan_child_placement.h"

#include <string>
#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

struct ParentPlacementRow {
  std::string relative_path;
  std::int64_t descendants_resolvable = 0;
};

sql::Result<ParentPlacementRow> read_parent_placement(const sql::Row& row) {
  ParentPlacementRow r;
  return sql::RowColumns(row)(r.relative_path)(r.descendants_resolvable).finish(std::move(r));
}

StoreError failed_read(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code());
}

}  // namespace

std::expected<std::optional<FinalPlanChildPlacement>, StoreError> resolve_final_plan_child_placement(
    sql::Connection& conn, const RootKey& root_key, std::string_view scope_id, PlacementPlatform platform,
    std::optional<std::string_view> parent_item_id, std::string_view name) {
  if (!parent_item_id) return std::nullopt;
  auto live = conn.query_i64(final_plan_placement_sql::live_parent_folder, {root_key.view(), *parent_item_id, scope_id});
  if (!live) return std::unexpected(failed_read(live.error()));
  if (*live == 0) return std::nullopt;

  auto row = sql::optional_row(conn.query_single_row(final_plan_placement_sql::parent_placement,
                                                     {root_key.view(), *parent_item_id}, &read_parent_placement));
  if (!row) return std::unexpected(failed_read(row.error()));
  if (!*row) return std::nullopt;

  std::optional<SerializedPlacement> parent;
  if ((*row)->relative_path.empty()) {
    parent = SerializedPlacement{platform, {}, {}};
  } else {
    parent = placement_from_split_path(platform, (*row)->relative_path);
  }
  if (!parent) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));

  auto child = child_placement(platform, *parent, name);
  if (!child) return std::nullopt;
  return FinalPlanChildPlacement{std::move(*child), (*row)->descendants_resolvable != 0};
}

}  // namespace velmora::core
