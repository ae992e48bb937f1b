#pragma once

// The placement a path under a scope names: the scope's root anchor (the one
// stable parent its root-level objects share), then one present, settled,
// linked folder object per folder of the path. Only names the store has
// settled lead anywhere; anything else leaves the path unresolved.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace scope_root_anchor_sql {
// ?1 root, ?2 scope: the stable parents of its root-level objects.
inline constexpr std::string_view anchor =
    "SELECT DISTINCT json_extract(current_placement,'$.stable_parent.platform_key'),"
    "json_extract(current_placement,'$.stable_parent.creation_100ns') FROM local_objects"
    " WHERE root_key=?1 AND linked_scope_id=?2 AND lifecycle='present'"
    " AND json_extract(current_placement,'$.stable_parent.kind')='root_anchor' LIMIT 2";
// ?1 root, ?2 scope, ?3 stable parent kind, ?4 stable parent key (lower-case
// hex), ?5 collision key: the settled linked folder holding that name.
inline constexpr std::string_view folder =
    "SELECT lower(hex(object.platform_key)),object.creation_evidence FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " AND state.scope_id=object.linked_scope_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.scope_id=object.linked_scope_id"
    " WHERE object.root_key=?1 AND object.linked_scope_id=?2 AND object.lifecycle='present'"
    " AND object.kind='folder' AND object.dirty_state='clean' AND tree.kind='folder' AND tree.tombstone=0"
    " AND state.applied_revision=tree.revision AND state.local_mutation_state='clean'"
    " AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND json_extract(object.current_placement,'$.stable_parent.kind')=?3"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?4"
    " AND json_extract(object.current_placement,'$.collision_key')=?5"
    " ORDER BY object.local_object_id LIMIT 2";
}  // namespace scope_root_anchor_sql

// The placement text of `target_path` (components separated by "/" or "\",
// counted from the sync root; a scope below "/" must lead the path) within
// `scope_id`; none when the path cannot be resolved. A failed read is
// {load, sqlite}. Read-only, in the caller's transaction.
std::expected<std::optional<std::string>, StoreError> resolve_scope_root_anchor(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                std::string_view scope_id,
                                                                                std::string_view target_path);

}  // namespace velmora::core
