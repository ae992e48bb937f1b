#include "provider_host/forwarding_port.h"

#include <gtest/gtest.h>

#include "callback/callback_ingress.h"
#include "monotonic_clock.h"

namespace velmora::app {
namespace {
namespace VELMORA_UNITY_ID {

struct QuietPort final : windows::CallbackCompletionPort {
  bool execute_operation(std::int64_t, std::int64_t, std::int64_t, const windows::CallbackReply&) override {
    return false;
  }
  bool report_progress(std::int64_t, std::int64_t, std::int64_t, std::int64_t) override { return false; }
};

struct PortFixture {
  std::shared_ptr<windows::CallbackIngress> ingress = windows::CallbackIngress::create(
      std::make_shared<windows::CallbackLanes>(windows::CallbackRegistry::priority_capacity,
                                               windows::CallbackRegistry::lower_capacity),
      std::make_shared<QuietPort>(), 7, windows::steady_monotonic_clock());
  std::shared_ptr<CallbackDiagnostics> table = std::make_shared<CallbackDiagnostics>();
  std::shared_ptr<DiagnosticsSlotSink> sink = CallbackDiagnostics::make_sink(table, "root");
  std::shared_ptr<CallbackFailureTable> failures = std::make_shared<CallbackFailureTable>();

  ProviderForwardingPort port(std::uint64_t generation) {
    return ProviderForwardingPort(windows::CallbackIngressHandle(ingress), generation, failures, sink);
  }
};

TEST(ProviderForwardingPort, a_refused_progress_report_is_recorded_once_with_event_15) {
  PortFixture f;
  auto port = f.port(7);
  EXPECT_EQ(port.report_progress(999, 10, 5, 0), 11);
  EXPECT_EQ(f.failures->total(event_payload(15), 3, 255), 1u);
  const auto slot = f.table->slot_copy(0);
  ASSERT_EQ(slot.queue.size(), 1u);
  EXPECT_EQ(slot.queue[0].payload, event_payload(15));
  EXPECT_EQ(slot.queue[0].value, 7u);
}

TEST(ProviderForwardingPort, a_stale_port_refuses_outcomes_and_records_event_14) {
  PortFixture f;
  auto stale = f.port(8);
  const auto refused = stale.submit_outcome(windows::Outcome{windows::outcome::acknowledge_delete, 0}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 11);
  EXPECT_EQ(f.failures->total(event_payload(14), 2, 0), 1u);

}

TEST(ProviderForwardingPort, a_request_not_pending_is_neither_taken_nor_handled) {
  PortFixture f;
  auto port = f.port(7);
  EXPECT_EQ(port.take_request(41).error(), 11);
  EXPECT_EQ(f.failures->total(event_payload(14), 2, 0), 1u);
  EXPECT_EQ(port.request_handle(41).error(), 11);
  EXPECT_EQ(f.failures->total(event_payload(14), 2, 0), 1u) << "a refused handle records nothing";
  auto stale = f.port(6);
  EXPECT_EQ(stale.take_request(1).error(), 11);
  EXPECT_EQ(stale.request_handle(1).error(), 11);
}

TEST(CountedEvents, each_type_reports_under_its_event_code) {
  struct Case {
    CountedEventType type;
    std::optional<CallbackDispatchResult> dispatch;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {CountedEventType::dispatch, DispatchRefusal{3}, 2},
      {CountedEventType::dispatch, DispatchState{0}, 2},
      {CountedEventType::dispatch, DispatchState{1}, 2},
      {CountedEventType::dispatch, DispatchState{2}, 3},
      {CountedEventType::dispatch, DispatchState{3}, 4},
      {CountedEventType::dispatch, DispatchState{4}, 5},
      {CountedEventType::dispatch, DispatchState{5, true, {1, 2, 3}}, 6},
      {CountedEventType::dispatch, DispatchState{6}, 7},
      {CountedEventType::dispatch, DispatchState{7}, std::nullopt},
      {CountedEventType::dispatch, std::nullopt, std::nullopt},
      {CountedEventType::type_1, std::nullopt, 8},
      {CountedEventType::type_2, std::nullopt, 14},
      {CountedEventType::type_3, std::nullopt, 15},
      {CountedEventType::type_4, std::nullopt, 27},
  };
  for (const auto& c : cases) EXPECT_EQ(counted_event_code(c.type, c.dispatch), c.code) << int(c.type);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
