#include "store/local_conflict_store/placement_collision_key.h"

#include "model/operation/echo_placement_text.h"

namespace velmora::core {

bool placement_collision_key_matches(std::string_view stored_placement, const SerializedPlacement& placement) {
  auto texts = read_echo_placement_texts(stored_placement);
  return texts && texts->collision_key == placement.collision_key;
}

}  // namespace velmora::core
