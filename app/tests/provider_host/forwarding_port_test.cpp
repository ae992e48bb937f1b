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

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
