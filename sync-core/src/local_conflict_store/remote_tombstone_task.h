#pragma once

// Whether an item's apply-remote-tombstone task may still remove its local
// file on the same link.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/state_store.h"

namespace velmora::core {

// STAND-IN: the full eligibility proof (scope role, pending tombstone,
// clean item, placeholder present, item gone from the tree, no competing
// checkpoint, scope root folder present, baseline generation) is not built
// yet; until it is, the answer is always "not eligible", so a removal is
// claimed only through the tree's own tombstone check.
std::expected<bool, StoreError> load_eligible_remote_tombstone_task(StateStore& store, std::string_view root_key,
                                                                   std::string_view item_id,
                                                                   std::string_view operation_id,
                                                                   std::int64_t revision);

}  // namespace velmora::core
