#pragma once

// Whether a sealed directory delete covers an item: a remote apply under a
// folder whose local delete is sealed must wait for that delete to settle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The local ancestry of object ?2 of root ?1 as the table `chain`
// (local_object_id, placement, depth): the object at depth 0, then every
// present or missing object its placement names as stable parent (by
// lower-case hex platform key and creation time), below depth 128. Objects
// sharing a parent key and creation time all join, so the walk may branch;
// the depth bound still ends it.
inline constexpr std::string_view local_object_ancestry_cte =
    "WITH RECURSIVE chain(local_object_id, placement, depth) AS ("
    " SELECT local_object_id, current_placement, 0 FROM local_objects WHERE root_key=?1 AND local_object_id=?2"
    " UNION ALL"
    " SELECT parent.local_object_id, parent.current_placement, chain.depth + 1 FROM chain"
    " JOIN local_objects AS parent ON parent.root_key=?1"
    " AND lower(hex(parent.platform_key))=json_extract(chain.placement, '$.stable_parent.platform_key')"
    " AND parent.creation_evidence=json_extract(chain.placement, '$.stable_parent.creation_100ns')"
    " WHERE parent.lifecycle IN ('present','missing') AND chain.depth < 128)";

// Walks the item and its ancestors (at most 128 levels) and returns the
// proposal sequence of a directory delete seal in phase "accepted" or
// "absent" whose parent object is linked to one of them, or that lists the
// item as a member; none when no seal covers it. Read-only.
std::expected<std::optional<std::int64_t>, StoreError> find_sealed_ancestor_delete_sequence(
    StateStore& store, const RootKey& root_key, std::string_view item_id);

// Whether the object lies under a sealed directory delete: its linked item
// (when not empty) is covered as above, or the object or one of its local
// ancestors (through the stable parents of the placements, present or
// missing folders, at most 128 levels) is the folder of a seal in phase
// "accepted" or "absent", or the object is a member of such a seal.
// Read-only; a failed read is {load, sqlite}.
std::expected<bool, StoreError> is_under_sealed_directory_delete(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::string_view linked_item_id);

}  // namespace velmora::core
