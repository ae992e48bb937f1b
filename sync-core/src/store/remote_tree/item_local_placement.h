#pragma once

// Whether a placement is one of an item's own local placements: one of its
// recorded local links, confirmed by the final plan's local placement of the
// same kind.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class LocalPlacementMatch : std::uint8_t {
  unlinked = 0,   // the item has no local link
  confirmed = 1,  // a link lies at the placement and the final plan has it there, of the expected kind
  elsewhere = 2,  // the item is linked, but not confirmed at the placement
};

namespace item_local_placement_sql {
// ?1 root, ?2 item.
inline constexpr std::string_view link_paths =
    "SELECT relative_path FROM item_local_links WHERE root_key=?1 AND item_id=?2 ORDER BY relative_path";
// ?1 root, ?2 collision key.
inline constexpr std::string_view planned_local_placements =
    "SELECT relative_path,kind FROM final_plan_local_placements WHERE root_key=?1 AND collision_key=?2"
    " ORDER BY relative_path";
}  // namespace item_local_placement_sql

// Stored paths are split at "/" and "\" under `platform`'s rules. A stored
// path that does not parse, or a final-plan row of a kind other than "file"
// or "folder", is {write, invalid_stored_data}; a failing read is {write,
// sqlite}. Reads only.
std::expected<LocalPlacementMatch, StoreError> item_local_placement_matches(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view item_id, bool folder,
                                                                           PlacementPlatform platform,
                                                                           const SerializedPlacement& placement);

}  // namespace velmora::core
