#include "store/local_conflict_store/placeholder_bind_request.h"

#include "model/item_state/placement.h"
#include "model/operation/identifier.h"

namespace velmora::core {

std::optional<PlaceholderBindRequest> new_placeholder_bind_request(PlaceholderBindRequest facts) {
  if (validate_name_component(PlacementPlatform::windows, facts.component)) return std::nullopt;
  if (!is_bounded_identifier(facts.collision_key)) return std::nullopt;
  if (facts.local_sequence == 0 || facts.authority_generation == 0 || facts.platform_identity_generation == 0)
    return std::nullopt;
  if (facts.folder == facts.fingerprint.has_value()) return std::nullopt;
  if (facts.fingerprint && !is_bounded_identifier(*facts.fingerprint)) return std::nullopt;
  if (facts.folder) facts.logical_size = 0;
  return facts;
}

}  // namespace velmora::core
