#include "connection/activity_gate.h"

#include <limits>

namespace velmora::windows {

std::shared_ptr<ActivityGate> ActivityGate::create() { return std::shared_ptr<ActivityGate>(new ActivityGate()); }

std::shared_ptr<ActivityGate> ActivityGate::try_enter() {
  const std::lock_guard lock(mutex_);
  if (closed_ || holders_ == std::numeric_limits<std::uint64_t>::max()) return nullptr;
  ++holders_;
  return shared_from_this();
}

void ActivityGate::leave() {
  const std::lock_guard lock(mutex_);
  if (holders_ > 0) --holders_;
}

bool ActivityGate::is_open() const {
  const std::lock_guard lock(mutex_);
  return !closed_;
}

bool ActivityGate::close_if_idle() {
  const std::lock_guard lock(mutex_);
  if (holders_ != 0) return false;
  closed_ = true;
  return true;
}

}  // namespace velmora::windows
