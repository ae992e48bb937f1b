#include "operation/placement_binding.h"

#include "invariant.h"

namespace velmora::core::json {

Result<SerializedPlacementStandIn> Codec<SerializedPlacementStandIn>::read(const Value& v) {
  return std::unexpected(custom_error("serialized placements are not accepted yet", error_position(v)));
}

void Codec<SerializedPlacementStandIn>::write(Writer&, const SerializedPlacementStandIn&) {
  invariant_failed("a serialized placement cannot exist before its reader does");
}

}  // namespace velmora::core::json
