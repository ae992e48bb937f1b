#include "provider_host/callback_diagnostics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace velmora::app {
namespace {
namespace VELMORA_UNITY_ID {

struct Sinks {
  std::shared_ptr<CallbackDiagnostics> table = std::make_shared<CallbackDiagnostics>();
  std::shared_ptr<DiagnosticsSlotSink> slot = CallbackDiagnostics::make_sink(table, "root-a", 3);
  CallbackDiagnosticsSink shared{slot, SinkForm::shared};
  CallbackDiagnosticsSink direct{slot, SinkForm::direct};
};

TEST(CallbackDiagnostics, a_sink_takes_a_free_slot_and_a_fifth_gets_none) {
  auto table = std::make_shared<CallbackDiagnostics>();
  std::vector<std::shared_ptr<DiagnosticsSlotSink>> sinks;
  for (int i = 0; i < 4; ++i) sinks.push_back(CallbackDiagnostics::make_sink(table, "root"));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(sinks[i]->enabled);
    EXPECT_EQ(sinks[i]->slot, i);
    EXPECT_EQ(sinks[i]->slot_generation, i + 1);
  }
  auto fifth = CallbackDiagnostics::make_sink(table, "root");
  EXPECT_FALSE(fifth->enabled);
  EXPECT_FALSE(fifth->table);
  EXPECT_EQ(*fifth->label, "callback-diagnostics-unavailable");
  CallbackDiagnosticsSink sink(fifth, SinkForm::shared);
  EXPECT_EQ(sink.record_payload(1, event_payload(3), 0, 0, 0).error().message, "callback diagnostics unavailable");
  EXPECT_EQ(sink.record_keyed_event(1, "h").error().message, "callback diagnostics unavailable");

  // A slot freed and taken again carries a new generation: the old sink's
  // records are no longer taken.
  table->free_slot(2);
  auto again = CallbackDiagnostics::make_sink(table, "root");
  EXPECT_EQ(again->slot, 2u);
  EXPECT_EQ(again->slot_generation, 5u);
  CallbackDiagnosticsSink stale(sinks[2], SinkForm::shared);
  EXPECT_EQ(stale.record_payload(1, event_payload(3), 0, 0, 0).error().message, "callback diagnostics saturated");
}

TEST(CallbackDiagnostics, keyed_events_stop_at_32_and_unkeyed_records_are_grouped_when_the_queue_is_full) {
  Sinks s;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // The queue takes 16; a keyed record is never grouped, so the next 16
    // are refused by the table; past 32 nothing is built and all is well.
    const auto recorded = s.shared.record_keyed_event(static_cast<std::uint64_t>(i), "header");
    EXPECT_EQ(recorded.has_value(), i < 16 || i >= 32);
  }
  EXPECT_EQ(s.slot->keyed_count.load(), 32u);
  auto slot = s.table->slot_copy(0);
  EXPECT_EQ(slot.queue.size(), 16u);
  EXPECT_EQ(slot.queue[0].payload, event_payload(22, {17}));
  EXPECT_EQ(*slot.queue[0].label, "root-a");
  EXPECT_EQ(slot.queue[0].sink_kind, 3);

  EXPECT_TRUE(s.shared.record_payload(2, event_payload(14), 5, 0, 0));
  EXPECT_TRUE(s.shared.record_payload_again(2, event_payload(14), 6, 0, 0));
  EXPECT_TRUE(s.shared.record_code_14(1, {9, 1}, 0));
  slot = s.table->slot_copy(0);
  ASSERT_EQ(slot.grouped.size(), 2u);
  EXPECT_EQ(slot.grouped.begin()->second + std::next(slot.grouped.begin())->second, 3u);
  // The direct form's code-14 record does nothing.
  EXPECT_TRUE(s.direct.record_code_14(1, {9, 1}, 0));
  EXPECT_EQ(s.table->slot_copy(0).grouped.size(), 2u);
}

TEST(CallbackDiagnostics, refused_outcomes_are_counted_up_to_1024_and_handed_on_with_the_next_one) {
  Sinks s;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.shared.record_payload(1, event_payload(1), 0, 0, 0));
  // The queue is full and an outcome (a keyed record) cannot be grouped.
  EXPECT_FALSE(s.shared.record_outcome(1, OutcomeBody{}));
  EXPECT_EQ(s.slot->dropped.load(), 1u);
  EXPECT_FALSE(s.shared.record_outcome(1, OutcomeBody{}));
  EXPECT_EQ(s.slot->dropped.load(), 2u);
  s.slot->dropped.store(1024);
  EXPECT_FALSE(s.shared.record_outcome(1, OutcomeBody{}));
  EXPECT_EQ(s.slot->dropped.load(), 1024u);

  s.table->free_slot(0);
  auto fresh = CallbackDiagnostics::make_sink(s.table, "root-b", 4);
  CallbackDiagnosticsSink sink(fresh, SinkForm::shared);
  fresh->dropped.store(7);
  ASSERT_TRUE(sink.record_outcome(9, OutcomeBody{}));
  EXPECT_EQ(fresh->dropped.load(), 0u);
  const auto slot = s.table->slot_copy(0);
  ASSERT_EQ(slot.queue.size(), 1u);
  ASSERT_TRUE(slot.queue[0].body);
  EXPECT_EQ(slot.queue[0].body->dropped, 7u);
  EXPECT_EQ(slot.queue[0].body->sink_kind, 4);
  EXPECT_EQ(slot.queue[0].payload, event_payload(8));
}

TEST(CallbackDiagnostics, a_sink_without_an_inner_object_answers_none) {
  Sinks s;
  EXPECT_EQ(s.shared.inner_lookup(1, 2), std::numeric_limits<std::uint64_t>::max());
  struct Lookup : DiagnosticsLookup {
    std::uint64_t lookup(std::uint64_t a, std::uint64_t b) override { return a + b; }
  };
  s.slot->inner = std::make_shared<Lookup>();
  EXPECT_EQ(s.direct.inner_lookup(1, 2), 3u);
  EXPECT_TRUE(s.shared.discard_first() && s.shared.discard_second());
}

TEST(CallbackDiagnostics, concurrent_writers_never_pass_the_bounds) {
  Sinks s;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        (void)s.shared.record_keyed_event(static_cast<std::uint64_t>(i), "h");
        (void)s.direct.record_payload(static_cast<std::uint8_t>(t), event_payload(static_cast<std::uint32_t>(i % 700)),
                                      0, 0, 0);
        (void)s.shared.record_outcome(0, OutcomeBody{});
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(s.slot->keyed_count.load(), 32u);
  EXPECT_LE(s.slot->dropped.load(), 1024u);
  const auto slot = s.table->slot_copy(0);
  EXPECT_EQ(slot.queue.size(), 16u);
  EXPECT_LE(slot.grouped.size(), 512u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
