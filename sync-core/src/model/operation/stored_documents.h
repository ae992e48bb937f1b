#pragma once

// Documents the store keeps in text columns, with their field lists.

#include <cstdint>
#include <type_traits>

#include "model/json/shape.h"

namespace velmora::core {

// The link identity generation a placeholder materialization was planned
// under; the task is refused once the link's generation has moved on. Link
// generations start at 1, so a stored 0 is refused when read.
struct PlaceholderEpochBindingV1 {
  json::PositiveU64 identity_generation;

  friend bool operator==(const PlaceholderEpochBindingV1&, const PlaceholderEpochBindingV1&) = default;
};

constexpr auto json_shape(std::type_identity<PlaceholderEpochBindingV1>) {
  return json::record<PlaceholderEpochBindingV1>(
      "PlaceholderEpochBindingV1", json::field<&PlaceholderEpochBindingV1::identity_generation>("identity_generation"));
}

}  // namespace velmora::core
