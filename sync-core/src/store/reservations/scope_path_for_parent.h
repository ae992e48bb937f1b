#pragma once

// Where a remote item belongs locally, found from its parent: the parent's
// placement in the final plan, or, when the parent is the live root folder of
// the item's scope, the scope's virtual path.

#include <expected>
#include <optional>
#include <string_view>

#include "model/change/remote_change_record.h"
#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/final_plan_child_placement.h"

namespace velmora::core {

namespace scope_path_sql {
// ?1 root, ?2 scope, ?3 the parent item named as the scope's root.
inline constexpr std::string_view scope_path_for_root_folder =
    "SELECT scope.virtual_path FROM sync_scopes AS scope JOIN scope_root_identities AS anchor"
    " ON anchor.root_key=scope.root_key AND anchor.scope_id=scope.scope_id"
    " JOIN sync_tree_items AS folder ON folder.root_key=anchor.root_key AND folder.item_id=anchor.item_id"
    " AND folder.scope_id=anchor.scope_id"
    " WHERE scope.root_key=?1 AND scope.scope_id=?2 AND anchor.item_id=?3 AND folder.tombstone=0"
    " AND folder.kind='folder'";
}  // namespace scope_path_sql

// None when the record has no body or names no parent, when neither source
// knows the parent, or when the name makes no child placement. A placement
// from the scope path is flagged resolvable. A failing statement is {write,
// sqlite}; a stored path that is not "/" or "/"-led components without a
// trailing "/" is {write, invalid_stored_data}.
std::expected<std::optional<FinalPlanChildPlacement>, StoreError> load_scope_path_for_parent(
    StateStore& store, const RootKey& root_key, std::string_view scope_id, PlacementPlatform platform,
    const RemoteChangeRecord& record);

}  // namespace velmora::core
