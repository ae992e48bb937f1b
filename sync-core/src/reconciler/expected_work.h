#pragma once

// The work the reconciler expects the preservation and recovery commits to
// report, in order, and the last one reported. A commit that is not the one
// expected next means the expectations no longer describe what is running,
// so all of them are dropped rather than matched out of order.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::core {

struct ExpectedWorkRecord {
  std::array<std::string, 3> texts;
  std::array<std::uint64_t, 5> values{};

  friend bool operator==(const ExpectedWorkRecord&, const ExpectedWorkRecord&) = default;
};

class ExpectedWork {
 public:
  void expect(ExpectedWorkRecord record);
  std::deque<ExpectedWorkRecord> pending() const;
  std::optional<ExpectedWorkRecord> current() const;

 private:
  friend void settle_expected_work_record(ExpectedWork& work, const ExpectedWorkRecord& committed);

  mutable std::mutex mutex_;
  std::deque<ExpectedWorkRecord> queue_;
  std::optional<ExpectedWorkRecord> current_;
};

// A committed record equal to the front of the queue (all eight fields)
// removes it; any other empties the queue. Either way it becomes current.
void settle_expected_work_record(ExpectedWork& work, const ExpectedWorkRecord& committed);

}  // namespace velmora::core
