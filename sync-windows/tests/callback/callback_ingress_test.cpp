#include "callback/callback_ingress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "support/callback_fixture.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::IngressFixture;
using test::PlatformCallback;

TEST(CallbackIngress, configuration_limits) {
  struct Case {
    IngressConfiguration configuration;
    std::optional<IngressConfigurationError> error;
  };
  const Case cases[] = {
      {{128, 32, 96}, std::nullopt},
      {{129, 32, 96}, IngressConfigurationError::MaximumEntriesExceeded},
      {{128, 0, 96}, IngressConfigurationError::P0CapacityZero},
      {{16, 32, 0}, IngressConfigurationError::P0CapacityExceedsMaximum},
      {{128, 32, 97}, IngressConfigurationError::LowerCapacityExceedsAvailable},
  };
  for (const auto& c : cases) {
    const auto checked = check_ingress_configuration(c.configuration);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(CallbackIngress, a_configuration_counter_that_wrapped_to_zero_refuses_one_build) {
  const IngressConfiguration sizes{128, 32, 96};
  struct Case {
    const char* name;
    std::uint64_t counter;
    bool accepted;
    std::uint64_t counter_after;
  };
  const Case cases[] = {
      {"first draw of the process", 1, true, 2},
      {"last number before the wrap", std::numeric_limits<std::uint64_t>::max(), true, 0},
      {"wrapped to zero", 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> counter{c.counter};
    const auto checked = check_ingress_configuration(sizes, counter);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) EXPECT_EQ(checked.error(), IngressConfigurationError::MaximumEntriesExceeded);
    EXPECT_EQ(counter.load(), c.counter_after);
  }
  // A refused size draws no number.
  std::atomic<std::uint64_t> counter{0};
  EXPECT_EQ(check_ingress_configuration({128, 0, 96}, counter).error(), IngressConfigurationError::P0CapacityZero);
  EXPECT_EQ(counter.load(), 0u);
}

TEST(CallbackIngress, progress_is_reported_at_most_once_per_twenty_seconds) {
  IngressFixture connection;
  PlatformCallback fetch(connection.context);
  fetch.fetch(0, 1048576);
  on_fetch_data(&fetch.info, &fetch.params);
  const auto taken = connection.next_request(false);
  ASSERT_TRUE(taken);
  const std::uint64_t sequence = taken->sequence;
  auto& ingress = *connection.ingress;

  connection.clock->advance(std::chrono::milliseconds(19'999));
  EXPECT_EQ(ingress.report_fetch_progress(sequence, 100, 10, 1), (ProgressAnswer{0, 0}));
  EXPECT_TRUE(connection.port->progress().empty());
  connection.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ingress.report_fetch_progress(sequence, 100, 20, 2), (ProgressAnswer{0, 0}));
  EXPECT_EQ(connection.port->progress().size(), 1u);
  // An equal mark changes nothing, even once a report would be due.
  connection.clock->advance(std::chrono::milliseconds(30'000));
  EXPECT_EQ(ingress.report_fetch_progress(sequence, 100, 30, 2), (ProgressAnswer{0, 255}));
  EXPECT_EQ(connection.port->progress().size(), 1u);
  EXPECT_EQ(ingress.report_fetch_progress(sequence, 10, 30, 3), (ProgressAnswer{2, 11}));
  EXPECT_EQ(ingress.report_fetch_progress(sequence, -1, -2, 3), (ProgressAnswer{2, 9}));
  EXPECT_EQ(ingress.report_fetch_progress(sequence + 1000, 100, 30, 3), (ProgressAnswer{2, 11}));
  // Progress keeps a fetch alive past the idle limit.
  connection.clock->advance(std::chrono::milliseconds(40'000));
  EXPECT_EQ(ingress.report_fetch_progress(sequence, 100, 40, 4).status, 0);
  connection.clock->advance(std::chrono::milliseconds(40'000));
  ASSERT_TRUE(ingress.expire_overdue());
  EXPECT_TRUE(ingress.fetch_handle(sequence));
  EXPECT_TRUE(connection.port->sent().empty());
  connection.clock->advance(std::chrono::milliseconds(5'000));
  const auto expired = ingress.expire_overdue();
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(expired->front().outcome, (Outcome{outcome::refusal, outcome::fetch_idle}));
  EXPECT_EQ(connection.port->sent().size(), 1u);
}

TEST(CallbackIngress, a_fetch_whose_refusal_cannot_be_sent_keeps_the_ingress_unsettled) {
  IngressFixture connection;
  PlatformCallback fetch(connection.context);
  fetch.fetch(0, 4096);
  on_fetch_data(&fetch.info, &fetch.params);
  const auto taken = connection.next_request(false);
  ASSERT_TRUE(taken);
  const auto handle = connection.ingress->fetch_handle(taken->sequence);
  ASSERT_TRUE(handle);
  connection.port->fail_next(1);
  connection.ingress->submit_outcome({outcome::refusal, 0}, taken->sequence);
  EXPECT_EQ(handle->cell->state(), CallbackCompletionCell::send_failed);
  EXPECT_FALSE(connection.ingress->process_queued());
  EXPECT_EQ(connection.counted(2, 11, CallbackKind::fetch_data), 1u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
