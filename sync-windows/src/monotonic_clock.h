#pragma once

#include <chrono>
#include <memory>

namespace velmora::windows {

// The monotonic time source of a connection. Deadlines (lane expiry, the
// progress window) read it, so tests move time forward instead of sleeping.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<MonotonicClock> steady_monotonic_clock();

}  // namespace velmora::windows
