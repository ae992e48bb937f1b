#pragma once

// Binds a create_placeholder operation to the link epoch it is planned under.

#include <cstdint>
#include <optional>

#include "model/operation/definition.h"

namespace velmora::core {

// A Metadata payload carrying a CreatePlaceholder task becomes the
// PlaceholderMaterialization of that task bound to `epoch`; a
// PlaceholderMaterialization already bound to `epoch` is kept. The result is
// checked again like any new definition. None for every other payload, a
// different existing epoch, an epoch of 0, or a result the checks refuse.
std::optional<OperationDefinition> bind_task_payload_epoch(const OperationDefinition& definition,
                                                           std::uint64_t epoch);

}  // namespace velmora::core
