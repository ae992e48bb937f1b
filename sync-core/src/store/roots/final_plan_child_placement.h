#pragma once

// Where a remote item of the bounded final plan lands: under the placement
// its parent folder already received in the same plan.

#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace final_plan_placement_sql {
// ?1 root, ?2 parent item, ?3 scope.
inline constexpr std::string_view live_parent_folder =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND scope_id=?3 AND tombstone=0"
    " AND kind='folder')";
// ?1 root, ?2 parent item.
inline constexpr std::string_view parent_placement =
    "SELECT relative_path,descendants_resolvable FROM final_plan_remote_placements WHERE root_key=?1 AND item_id=?2";
}  // namespace final_plan_placement_sql

struct FinalPlanChildPlacement {
  SerializedPlacement placement;
  bool parent_descendants_resolvable = false;
};

// None when the item names no parent, the parent is not a live folder of the
// scope, the parent has no placement in the final plan yet, or the item's
// name is not a valid component on `platform`. A failed statement is
// {write, sqlite}; a stored parent path that does not split into valid
// components is {write, invalid_stored_data}. Reads only.
std::expected<std::optional<FinalPlanChildPlacement>, StoreError> resolve_final_plan_child_placement(
    sql::Connection& conn, const RootKey& root_key, std::string_view scope_id, PlacementPlatform platform,
    std::optional<std::string_view> parent_item_id, std::string_view name);

}  // namespace velmora::core
