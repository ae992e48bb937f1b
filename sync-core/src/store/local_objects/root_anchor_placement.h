#pragma once

// The placement a stored echo placement stands for when its parent is the
// sync root's anchor: the one component directly under the root.

#include <optional>
#include <string_view>

#include "model/item_state/placement.h"

namespace velmora::core {

// Nothing unless the text is a valid stored placement whose stable parent is
// the root anchor and whose component is a valid name on Windows.
std::optional<SerializedPlacement> root_anchor_placement_from_json(std::string_view placement_text);

}  // namespace velmora::core
