#include "reconciler/expected_work.h"

#include <utility>

namespace velmora::core {

void ExpectedWork::expect(ExpectedWorkRecord record) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(record));
}

std::deque<ExpectedWorkRecord> ExpectedWork::pending() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

std::optional<ExpectedWorkRecord> ExpectedWork::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void settle_expected_work_record(ExpectedWork& work, const ExpectedWorkRecord& committed) {
  std::lock_guard lock(work.mutex_);
  if (!work.queue_.empty() && work.queue_.front() == committed) {
    work.queue_.pop_front();
  } else {
    work.queue_.clear();
  }
  work.current_ = committed;
}

}  // namespace velmora::core
