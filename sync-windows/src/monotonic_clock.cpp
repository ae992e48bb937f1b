#include "monotonic_clock.h"

namespace velmora::windows {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

}  // namespace

std::shared_ptr<MonotonicClock> steady_monotonic_clock() { return std::make_shared<SteadyClock>(); }

}  // namespace velmora::windows
