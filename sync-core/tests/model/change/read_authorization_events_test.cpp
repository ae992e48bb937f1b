#include "model/change/read_authorization_events.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// A drain with a bounded queue that keeps what it accepts, counts what it
// drops and refuses everything once closed.
class RecordingDrain final : public TransportDiagnosticDrain {
 public:
  explicit RecordingDrain(std::size_t capacity) : capacity_(capacity) {}

  DrainSubmitOutcome submit(const TaskExecutionDiagnosticRecord& record,
                            std::string_view sync_run_id) noexcept override {
    std::lock_guard lock(mutex_);
    if (closed_) return DrainSubmitOutcome::refused_closed;
    if (accepted_.size() >= capacity_) {
      ++dropped_;
      return DrainSubmitOutcome::dropped_full;
    }
    accepted_.emplace_back(record, std::string(sync_run_id));
    return DrainSubmitOutcome::accepted;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<std::pair<TaskExecutionDiagnosticRecord, std::string>> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  bool closed_ = false;
  std::size_t dropped_ = 0;
  std::vector<std::pair<TaskExecutionDiagnosticRecord, std::string>> accepted_;
};

TEST(ReadAuthorizationEvents, accepted_read_records_metadata_then_authorize) {
  RecordingDrain drain(16);
  record_exact_read_authorized(drain, "run-7", 3, 42, 1'000, 1'250);

  TaskExecutionDiagnosticRecord metadata;
  metadata.event = TaskExecutionEvent::execution_succeeded;
  metadata.stage = TaskExecutionStage::content_metadata;
  metadata.operation = TaskExecutionOperation::execute;
  metadata.direction = TaskDirection::download;
  metadata.attempt = 3;
  metadata.duration_ms = 250;

  TaskExecutionDiagnosticRecord authorized;
  authorized.event = TaskExecutionEvent::remote_apply_authorize;
  authorized.stage = TaskExecutionStage::authorize;
  authorized.operation = TaskExecutionOperation::authorize;
  authorized.attempt = 3;
  authorized.generation = 42;
  authorized.authorization_count = 1;
  authorized.duration_ms = 250;

  const auto got = drain.accepted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, metadata);
  EXPECT_EQ(got[1].first, authorized);
  EXPECT_EQ(got[0].second, "run-7");
  EXPECT_EQ(got[1].second, "run-7");

  // The words the log writer will print for them.
  EXPECT_EQ(word(*got[0].first.event), "task.execution_succeeded");
  EXPECT_EQ(word(*got[0].first.stage), "content_metadata");
  EXPECT_EQ(word(*got[0].first.operation), "execute");
  EXPECT_EQ(word(*got[0].first.direction), "download");
  EXPECT_EQ(word(*got[1].first.event), "remote_apply.authorize");
  EXPECT_EQ(word(*got[1].first.stage), "authorize");
  EXPECT_EQ(word(*got[1].first.operation), "authorize");
  EXPECT_FALSE(got[1].first.failure_category.has_value());
}

TEST(ReadAuthorizationEvents, duration_never_goes_negative_or_past_the_signed_limit) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t now;
    std::uint64_t duration;
  };
  const std::vector<Case> cases = {
      {"clock equals start", 500, 500, 0},
      {"clock below start", 500, 499, 0},
      {"clock far below start", u64_max, 0, 0},
      {"ordinary", 500, 501, 1},
      {"exactly the signed limit", 0, i64_max, i64_max},
      {"one past the signed limit", 0, i64_max + 1, i64_max},
      {"whole range", 0, u64_max, i64_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elapsed_ms(c.start, c.now), c.duration);
    const auto events = exact_read_authorization_events(1, 1, c.start, c.now);
    EXPECT_EQ(events[0].duration_ms, c.duration);
    EXPECT_EQ(events[1].duration_ms, c.duration);
  }
}

TEST(ReadAuthorizationEvents, generation_zero_is_left_out) {
  struct Case {
    std::uint64_t generation;
    std::optional<std::uint64_t> written;
  };
  for (const auto& c : {Case{0, std::nullopt}, Case{1, 1},
                        Case{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}) {
    SCOPED_TRACE(c.generation);
    const auto events = exact_read_authorization_events(9, c.generation, 0, 0);
    EXPECT_FALSE(events[0].generation.has_value());
    EXPECT_EQ(events[1].generation, c.written);
  }
}

TEST(ReadAuthorizationEvents, drain_refusals_do_not_reach_the_read) {
  {
    SCOPED_TRACE("full queue");
    RecordingDrain full(0);
    record_exact_read_authorized(full, "run", 1, 0, 0, 10);
    EXPECT_TRUE(full.accepted().empty());
    EXPECT_EQ(full.dropped(), 2u);
  }
  {
    SCOPED_TRACE("room for one");
    RecordingDrain one(1);
    record_exact_read_authorized(one, "run", 1, 0, 0, 10);
    ASSERT_EQ(one.accepted().size(), 1u);
    EXPECT_EQ(one.accepted()[0].first.event, TaskExecutionEvent::execution_succeeded);
    EXPECT_EQ(one.dropped(), 1u);
  }
  {
    SCOPED_TRACE("closed");
    RecordingDrain closed(16);
    closed.close();
    record_exact_read_authorized(closed, "run", 1, 0, 0, 10);
    EXPECT_TRUE(closed.accepted().empty());
    EXPECT_EQ(closed.dropped(), 0u);
  }
}

TEST(ReadAuthorizationEvents, read_without_attempt_number_records_nothing) {
  RecordingDrain drain(16);
  record_exact_read_authorized(drain, "run", 0, 5, 0, 10);
  EXPECT_TRUE(drain.accepted().empty());
  EXPECT_EQ(drain.dropped(), 0u);
}

// Reads on several threads share one drain; each read's pair arrives in order.
TEST(ReadAuthorizationEvents, concurrent_reads_keep_each_pair_in_order) {
  RecordingDrain drain(1'000);
  std::vector<std::thread> readers;
  for (std::uint64_t t = 1; t <= 4; ++t) {
    readers.emplace_back([&drain, t] {
      for (std::uint64_t i = 0; i < 50; ++i) record_exact_read_authorized(drain, "run", t * 1'000 + i, 0, 0, 1);
    });
  }
  for (auto& r : readers) r.join();

  const auto got = drain.accepted();
  ASSERT_EQ(got.size(), 400u);
  std::map<std::uint64_t, std::vector<TaskExecutionEvent>> per_attempt;
  for (const auto& [record, run] : got) per_attempt[*record.attempt].push_back(*record.event);
  ASSERT_EQ(per_attempt.size(), 200u);
  for (const auto& [attempt, events] : per_attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(events,
              (std::vector{TaskExecutionEvent::execution_succeeded, TaskExecutionEvent::remote_apply_authorize}));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
