#pragma once

// The secret that keys hydration fences. It is drawn from a random source the
// first time it is needed and lives only in memory, so a fence sealed by an
// earlier run of the program never verifies in this one.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "model/random_source.h"

namespace velmora::core {

struct FenceKey {
  std::array<std::uint8_t, 32> bytes{};

  std::span<const std::uint8_t, 32> view() const noexcept { return bytes; }
  friend bool operator==(const FenceKey&, const FenceKey&) = default;
};

// Holds one key for its whole life. The first call that gets bytes from the
// source fixes the key; later calls return it without drawing again. A failed
// draw leaves the slot empty, so the next call tries once more.
class FenceKeySlot {
 public:
  std::optional<FenceKey> get(RandomSource& random);

 private:
  std::mutex draw_;
  std::atomic<bool> present_{false};
  FenceKey key_;
};

// This process's key, drawn from the operating system's source on first use.
// None only while that source refuses to answer.
std::optional<FenceKey> process_fence_key();

}  // namespace velmora::core
