#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace velmora::core {

// A saturating count of tracked writes on the store connection. Readers only
// compare it with the value they saw last: equal means nothing tracked ran.
class StoreChangeCounter {
 public:
  std::uint64_t value() const noexcept { return count_.load(); }

  void increment() noexcept { add(1); }

  void add(std::uint64_t n) noexcept {
    if (n == 0) return;
    std::uint64_t current = count_.load();
    for (;;) {
      constexpr auto max = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t next = (max - current < n) ? max : current + n;
      if (next == current) return;
      if (count_.compare_exchange_weak(current, next)) return;
    }
  }

  // Test and recovery use only: place the count at a known value.
  void store(std::uint64_t v) noexcept { count_.store(v); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

using SharedStoreChangeCounter = std::shared_ptr<StoreChangeCounter>;

}  // namespace velmora::core
