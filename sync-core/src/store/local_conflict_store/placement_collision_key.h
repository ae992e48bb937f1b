#pragma once

// Whether a stored echo placement carries the collision key of a placement
// built for the same file.

#include <string_view>

#include "model/item_state/placement.h"

namespace velmora::core {

// False when the stored text is not a valid placement.
bool placement_collision_key_matches(std::string_view stored_placement, const SerializedPlacement& placement);

}  // namespace velmora::core
