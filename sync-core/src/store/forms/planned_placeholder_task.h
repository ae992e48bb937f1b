#pragma once

#include <cstdint>
#include <string>

#include "model/operation/definition.h"

namespace velmora::core {

// One planned create_placeholder operation. The definition's payload is the
// CreatePlaceholder task, either plain (Metadata) or already bound to an
// epoch (PlaceholderMaterialization); its placement gives the name and the
// collision key reserved in the item's parent.
struct PlannedPlaceholderTask {
  std::string plan_id;
  OperationDefinition definition;
  std::string scope_id;
  std::string item_id;
  std::int64_t expected_revision = 0;  // the remote revision the placeholder shows
};

}  // namespace velmora::core
