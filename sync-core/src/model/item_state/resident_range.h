#pragma once

// One committed byte range of an item's content on disk, as a resident_ranges
// row holds it. The runtime-state rules and the store's range commit read and
// write the same rows, so they share this one value.

#include <cstdint>

namespace velmora::core {

struct ResidentRange {
  std::uint64_t content_revision = 0;  // the revision the content is bound at
  std::uint64_t range_start = 0;
  std::uint64_t range_end_exclusive = 0;
  // Grows with the requested range a write belonged to; merging keeps the larger.
  std::uint64_t checkpoint_revision = 0;

  friend bool operator==(const ResidentRange&, const ResidentRange&) = default;
};

}  // namespace velmora::core
