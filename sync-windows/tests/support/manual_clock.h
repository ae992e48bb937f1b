#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "monotonic_clock.h"

namespace velmora::windows::test {

// A clock that moves only when told, so deadlines pass without sleeping.
class ManualClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(nanos_.load()); }
  void advance(std::chrono::milliseconds by) { nanos_ += std::chrono::nanoseconds(by).count(); }
  void set(std::chrono::nanoseconds at) { nanos_ = at.count(); }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000};
};

inline std::shared_ptr<ManualClock> manual_clock() { return std::make_shared<ManualClock>(); }

}  // namespace velmora::windows::test
