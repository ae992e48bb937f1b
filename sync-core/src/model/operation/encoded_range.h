#pragma once

#include <cstdint>
#include <type_traits>

#include "model/json/shape.h"

namespace velmora::core {

// One byte range a hydration transfer asks for, [start, end_exclusive). The
// record itself does not compare the two: the readers of range lists do.
struct EncodedRange {
  std::uint64_t start = 0;
  std::uint64_t end_exclusive = 0;

  friend bool operator==(const EncodedRange&, const EncodedRange&) = default;
};

constexpr auto json_shape(std::type_identity<EncodedRange>) {
  return json::record<EncodedRange>("EncodedRange",                                     //
                                    json::field<&EncodedRange::start>("start"),          //
                                    json::field<&EncodedRange::end_exclusive>("end_exclusive"));
}

}  // namespace velmora::core
