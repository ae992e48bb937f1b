#include "store/local_objects/root_anchor_placement.h"

#include "model/operation/echo_placement_text.h"

namespace velmora::core {

std::optional<SerializedPlacement> root_anchor_placement_from_json(std::string_view placement_text) {
  auto texts = read_echo_placement_texts(placement_text);
  if (!texts || texts->parent_kind != "root_anchor") return std::nullopt;
  return placement_from_single_component(PlacementPlatform::windows, texts->component);
}

}  // namespace velmora::core
