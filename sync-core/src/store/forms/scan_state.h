#pragma once

#include <array>
#include <cstdint>

namespace velmora::core {

// The local scan the scanner announced, as the reconciler remembers it: three
// words name the scan, the fourth is the root's authority generation it runs
// under. The first word is the provider generation of the scan.
struct ScanState {
  std::array<std::uint64_t, 4> words{};

  friend bool operator==(const ScanState&, const ScanState&) = default;
};

}  // namespace velmora::core
