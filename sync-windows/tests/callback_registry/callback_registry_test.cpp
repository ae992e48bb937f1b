#include "callback_registry/callback_registry.h"

#include <gtest/gtest.h>

#include "broken_invariant.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

CallbackRequest request(CallbackKind kind) {
  CallbackRequest r;
  r.kind = kind;
  r.sequence = next_request_sequence();
  r.file_identity = {1};
  return r;
}

TEST(CallbackRegistry, a_full_lane_refuses_owed_kinds_and_drops_notifications) {
  CallbackRegistry registry;
  for (std::size_t i = 0; i < CallbackRegistry::priority_capacity; ++i)
    ASSERT_EQ(registry.submit(request(CallbackKind::rename), 0), SubmitResult::queued);
  EXPECT_EQ(registry.submit(request(CallbackKind::delete_item), 0), SubmitResult::refused);

  for (std::size_t i = 0; i < CallbackRegistry::lower_capacity; ++i)
    ASSERT_EQ(registry.submit(request(CallbackKind::open_completion), 0), SubmitResult::queued);
  EXPECT_EQ(registry.submit(request(CallbackKind::close_completion), 0), SubmitResult::dropped);
  EXPECT_EQ(registry.submit(request(CallbackKind::delete_completion), 0), SubmitResult::dropped_missed_event);
  EXPECT_EQ(registry.submit(request(CallbackKind::fetch_data), 0), SubmitResult::refused);
  EXPECT_EQ(registry.entry_count(), 128u);
}

TEST(CallbackRegistry, entries_beyond_the_maximum_are_refused_even_with_lane_room) {
  CallbackRegistry registry;
  // Taken requests leave their lane but stay pending.
  for (std::size_t i = 0; i < CallbackRegistry::max_entries; ++i) {
    ASSERT_EQ(registry.submit(request(CallbackKind::fetch_data), 0), SubmitResult::queued);
    ASSERT_TRUE(registry.take_next(false));
  }
  EXPECT_EQ(registry.submit(request(CallbackKind::fetch_data), 0), SubmitResult::refused);
}

TEST(CallbackRegistry, take_next_serves_the_priority_lane_first_and_keeps_requests_pending) {
  CallbackRegistry registry;
  const auto fetch = request(CallbackKind::fetch_data);
  const auto remove = request(CallbackKind::delete_item);
  registry.submit(fetch, 0);
  registry.submit(remove, 0);
  const auto first = registry.take_next(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, remove.sequence);
  EXPECT_FALSE(registry.take_next(true));
  const auto next = registry.take_next(false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, fetch.sequence);
  EXPECT_FALSE(registry.take_next(false));
  EXPECT_TRUE(registry.holds(fetch.sequence));
  EXPECT_TRUE(registry.holds(remove.sequence));
}

TEST(CallbackRegistry, a_request_is_decided_once) {
  CallbackRegistry registry;
  const auto r = request(CallbackKind::delete_item);
  registry.submit(r, 0);
  EXPECT_TRUE(registry.take(r.sequence));
  EXPECT_FALSE(registry.take(r.sequence));
  EXPECT_TRUE(registry.was_finished(r.sequence));
  EXPECT_FALSE(registry.take_next(false));  // taken requests leave their lane too
}

TEST(CallbackRegistry, releases_apply_only_to_their_kinds) {
  CallbackRegistry registry;
  const auto fetch = request(CallbackKind::fetch_data);
  const auto close = request(CallbackKind::close_completion);
  const auto completion = request(CallbackKind::rename_completion);
  for (const auto& r : {fetch, close, completion}) registry.submit(r, 0);
  EXPECT_FALSE(registry.release_cancelled_fetch(close.sequence));
  EXPECT_FALSE(registry.release_retired(close.sequence, CallbackKind::open_completion));
  EXPECT_FALSE(registry.release_completion(fetch.sequence));
  EXPECT_TRUE(registry.release_cancelled_fetch(fetch.sequence));
  EXPECT_TRUE(registry.release_retired(close.sequence, CallbackKind::close_completion));
  EXPECT_TRUE(registry.release_completion(completion.sequence));
  EXPECT_TRUE(registry.empty());
}

TEST(CallbackRegistry, deadlines_by_kind) {
  CallbackRegistry registry;
  const auto remove = request(CallbackKind::delete_item);
  const auto fetch = request(CallbackKind::fetch_data);
  const auto open = request(CallbackKind::open_completion);
  registry.submit(remove, 1000);
  registry.submit(fetch, 1000);
  registry.submit(open, 1000);
  EXPECT_EQ(registry.next_deadline(), 3000u);

  EXPECT_TRUE(registry.expire(2999).empty());
  const auto denied = registry.expire(3000);
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].sequence, remove.sequence);
  EXPECT_EQ(denied[0].outcome, (Outcome{outcome::deny_delete, 0}));

  // A fetch that keeps transferring stays alive.
  registry.note_fetch_activity(40'000);
  registry.note_fetch_activity(80'000);
  const auto old = registry.expire(80'000);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].sequence, open.sequence);
  EXPECT_EQ(old[0].outcome, (Outcome{outcome::refusal, outcome::request_too_old}));
  const auto idle = registry.expire(125'000);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].outcome, (Outcome{outcome::refusal, outcome::fetch_idle}));
  EXPECT_FALSE(registry.next_deadline());
}

TEST(CallbackRegistry, take_all_denies_pre_operations_and_refuses_the_rest) {
  CallbackRegistry registry;
  const auto a = request(CallbackKind::dehydrate);
  const auto b = request(CallbackKind::rename);
  const auto c = request(CallbackKind::fetch_data);
  for (const auto& r : {a, b, c}) registry.submit(r, 0);
  const auto all = registry.take_all(outcome::refused);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].outcome, (Outcome{outcome::deny_dehydrate, 11}));
  EXPECT_EQ(all[1].outcome, (Outcome{outcome::deny_rename, 11}));
  EXPECT_EQ(all[2].outcome, (Outcome{outcome::refusal, 11}));
  EXPECT_TRUE(registry.empty());
}

TEST(CallbackRegistry, progress_reports_at_most_once_per_window) {
  CallbackRegistry registry;
  const auto fetch = request(CallbackKind::fetch_data);
  registry.submit(fetch, 0);
  EXPECT_EQ(registry.record_progress(fetch.sequence, 10, 19'999), ProgressMark::recorded);
  EXPECT_EQ(registry.record_progress(fetch.sequence, 20, 20'000), ProgressMark::report_due);
  registry.note_progress_reported(fetch.sequence, 20'000);
  EXPECT_EQ(registry.record_progress(fetch.sequence, 30, 39'999), ProgressMark::recorded);
  // An equal mark changes nothing, even when a report would be due.
  EXPECT_EQ(registry.record_progress(fetch.sequence, 30, 60'000), ProgressMark::unchanged);
  EXPECT_EQ(registry.record_progress(fetch.sequence, 31, 60'000), ProgressMark::report_due);

  const auto remove = request(CallbackKind::delete_item);
  registry.submit(remove, 0);
  EXPECT_EQ(registry.record_progress(remove.sequence, 1, 0), ProgressMark::not_fetch);
  EXPECT_EQ(registry.record_progress(12345678, 1, 0), ProgressMark::unknown);
}

TEST(CallbackRegistry, synthetic_notifications_need_priority_room_and_are_counted_until_handed_out) {
  CallbackRegistry registry;
  const auto count = std::make_shared<SyntheticCount>();
  auto note = [&](CallbackKind kind) {
    auto r = request(kind);
    r.lanes = count;
    count->outstanding.fetch_add(1);  // as the dispatcher builds it
    return r;
  };
  for (std::size_t i = 0; i < CallbackRegistry::priority_capacity; ++i)
    ASSERT_TRUE(registry.post_synthetic(note(CallbackKind::delete_item)));
  EXPECT_FALSE(registry.post_synthetic(note(CallbackKind::rename)));
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(count->outstanding.load(), CallbackRegistry::priority_capacity);

  const auto first = registry.take_next(true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->lanes);
  EXPECT_EQ(count->outstanding.load(), CallbackRegistry::priority_capacity - 1);
  // Taking an admitted request leaves the count alone.
  registry.take_next(true);
  ASSERT_EQ(registry.submit(request(CallbackKind::rename), 0), SubmitResult::queued);
  EXPECT_EQ(count->outstanding.load(), CallbackRegistry::priority_capacity - 2);

  EXPECT_EQ(registry.take_all(outcome::refused).size(), 1u);
  EXPECT_EQ(count->outstanding.load(), 0u);
  EXPECT_TRUE(registry.empty());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
