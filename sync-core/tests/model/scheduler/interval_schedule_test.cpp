#include "model/scheduler/interval_schedule.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ByteInterval B(std::uint64_t start, std::uint64_t end) {
  auto b = ByteInterval::bounded(start, end);
  EXPECT_TRUE(b.has_value()) << start << ".." << end;
  return b.value_or(ByteInterval::unbounded(0));
}
ByteInterval U(std::uint64_t start) { return ByteInterval::unbounded(start); }

std::string show(const IntervalList& list) {
  std::string s;
  for (const auto& i : list) {
    s += "[" + std::to_string(i.start()) + ",";
    s += i.end() ? std::to_string(*i.end()) + ")" : "inf)";
  }
  return s.empty() ? "{}" : s;
}

TEST(IntervalSchedule, bounded_interval_refuses_empty_or_reversed_range) {
  EXPECT_FALSE(ByteInterval::bounded(5, 5));
  EXPECT_FALSE(ByteInterval::bounded(6, 5));
  EXPECT_FALSE(ByteInterval::bounded(kMax, kMax));
  ASSERT_TRUE(ByteInterval::bounded(kMax - 1, kMax));
  EXPECT_EQ(ByteInterval::bounded(0, kMax)->end(), kMax);
  EXPECT_EQ(U(7).end(), std::nullopt);
}

TEST(IntervalSchedule, normalize_cases) {
  struct Case {
    const char* name;
    IntervalList in;
    IntervalList out;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"unsorted pieces join", {B(10, 20), B(0, 5), B(5, 10)}, {B(0, 20)}},
      {"one byte gap keeps both", {B(0, 5), B(6, 9)}, {B(0, 5), B(6, 9)}},
      {"unbounded absorbs later", {B(3, 4), U(0)}, {U(0)}},
      {"touching merge", {B(0, 10), B(10, 20)}, {B(0, 20)}},
      {"contained keeps larger end", {B(0, 100), B(10, 20)}, {B(0, 100)}},
      {"overlap extends", {B(0, 50), B(40, 60)}, {B(0, 60)}},
      {"duplicates collapse", {B(4, 8), B(4, 8), B(4, 8)}, {B(4, 8)}},
      {"equal starts differing ends", {B(0, 3), B(0, 9), B(0, 1)}, {B(0, 9)}},
      {"bounded touching unbounded turns unbounded", {B(0, 10), U(10)}, {U(0)}},
      {"bounded then gap then unbounded", {U(11), B(0, 10)}, {B(0, 10), U(11)}},
      {"two unbounded keep earliest", {U(30), U(20)}, {U(20)}},
      {"everything after an unbounded is absorbed", {U(5), B(100, 200), B(300, 400)}, {U(5)}},
      {"u64 top byte range", {B(kMax - 1, kMax), B(0, 1)}, {B(0, 1), B(kMax - 1, kMax)}},
      {"u64 touching at the top", {B(kMax - 2, kMax - 1), B(kMax - 1, kMax)}, {B(kMax - 2, kMax)}},
      {"whole u64 range", {B(0, kMax), U(kMax)}, {U(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IntervalList got = normalize_intervals(c.in);
    EXPECT_EQ(got, c.out) << show(got);
    EXPECT_EQ(normalize_intervals(got), got) << "normalising twice changes nothing";
  }
}

TEST(IntervalSchedule, subtract_cases) {
  struct Case {
    const char* name;
    IntervalList a;
    IntervalList b;
    IntervalList out;
  };
  const Case cases[] = {
      {"holes in the middle", {B(0, 100)}, {B(10, 20), B(50, 60)}, {B(0, 10), B(20, 50), B(60, 100)}},
      {"unbounded cuts the tail", {B(0, 100)}, {U(30)}, {B(0, 30)}},
      {"unbounded minus head", {U(0)}, {B(0, 10)}, {U(10)}},
      {"nothing to remove", {B(0, 10)}, {}, {B(0, 10)}},
      {"from nothing", {}, {B(0, 10)}, {}},
      {"everything removed", {B(10, 20)}, {B(0, 100)}, {}},
      {"exact removal", {B(10, 20)}, {B(10, 20)}, {}},
      {"b ends where a starts", {B(10, 20)}, {B(0, 10)}, {B(10, 20)}},
      {"b starts where a ends", {B(10, 20)}, {B(20, 30)}, {B(10, 20)}},
      {"b overlaps the head", {B(10, 20)}, {B(5, 15)}, {B(15, 20)}},
      {"b overlaps the tail", {B(10, 20)}, {B(15, 25)}, {B(10, 15)}},
      {"unbounded b before a removes all of a", {B(10, 20)}, {U(0)}, {}},
      {"unbounded minus unbounded", {U(10)}, {U(50)}, {B(10, 50)}},
      {"unbounded minus earlier unbounded", {U(50)}, {U(10)}, {}},
      {"unbounded minus pieces", {U(0)}, {B(5, 10), B(20, 30)}, {B(0, 5), B(10, 20), U(30)}},
      {"b spanning two a pieces", {B(0, 10), B(20, 30)}, {B(5, 25)}, {B(0, 5), B(25, 30)}},
      {"unnormalised inputs", {B(20, 30), B(0, 10), B(10, 20)}, {B(12, 14), B(13, 15)}, {B(0, 12), B(15, 30)}},
      {"u64 top byte kept", {B(0, kMax)}, {B(0, kMax - 1)}, {B(kMax - 1, kMax)}},
      {"u64 top byte removed", {B(kMax - 1, kMax)}, {U(kMax - 1)}, {}},
      {"unbounded at the top minus bounded to the top", {U(kMax - 5)}, {B(kMax - 5, kMax)}, {U(kMax)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IntervalList got = subtract_intervals(c.a, c.b);
    EXPECT_EQ(got, c.out) << show(got);
  }
}

const ScheduleKey kItem{1, "item-a"};

TEST(IntervalSchedule, claims_report_only_newly_covered_and_released_ranges) {
  IntervalSchedule s;
  auto first = schedule_claim(s, kItem, 1, {B(0, 100)});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (IntervalList{B(0, 100)}));

  auto second = schedule_claim(s, kItem, 2, {B(50, 150)});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (IntervalList{B(100, 150)}));
  EXPECT_EQ(schedule_union(s, kItem), (IntervalList{B(0, 150)}));
  EXPECT_EQ(s.claim_count(), 2u);

  EXPECT_EQ(schedule_release_owner(s, kItem, 1), (IntervalList{B(0, 50)}));
  EXPECT_EQ(s.claim_count(), 1u);
  EXPECT_EQ(schedule_union(s, kItem), (IntervalList{B(50, 150)}));

  // Another key is independent: the same ranges are new there.
  const ScheduleKey other{1, "item-b"};
  auto third = schedule_claim(s, other, 3, {B(60, 70), B(0, 10)});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (IntervalList{B(0, 10), B(60, 70)}));
}

TEST(IntervalSchedule, claim_of_an_already_covered_range_reports_nothing) {
  IntervalSchedule s;
  ASSERT_TRUE(schedule_claim(s, kItem, 1, {U(0)}));
  auto again = schedule_claim(s, kItem, 2, {B(10, 20), U(500)});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // The first owner leaving uncovers only what the second does not hold.
  EXPECT_EQ(schedule_release_owner(s, kItem, 1), (IntervalList{B(0, 10), B(20, 500)}));
}

TEST(IntervalSchedule, refused_claims_change_nothing) {
  IntervalSchedule s;
  ASSERT_TRUE(schedule_claim(s, kItem, 7, {B(0, 10)}));

  auto busy = schedule_claim(s, ScheduleKey{2, "elsewhere"}, 7, {B(0, 10)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ScheduleRefusal::OwnerBusy);
  EXPECT_EQ(word(busy.error()), "owner_busy");
  auto busy_same_key = schedule_claim(s, kItem, 7, {B(50, 60)});
  ASSERT_FALSE(busy_same_key);
  EXPECT_EQ(busy_same_key.error(), ScheduleRefusal::OwnerBusy);
  EXPECT_EQ(s.claims().size(), 1u);
  EXPECT_EQ(s.claim_count(), 1u);
  EXPECT_EQ(schedule_union(s, kItem), (IntervalList{B(0, 10)}));
}

TEST(IntervalSchedule, the_257th_claim_is_refused_until_one_is_released) {
  IntervalSchedule s;
  for (std::uint64_t owner = 0; owner < 256; ++owner) {
    ScheduleKey key{static_cast<std::uint8_t>(owner % 3), "k" + std::to_string(owner % 17)};
    ASSERT_TRUE(schedule_claim(s, key, owner, {B(owner, owner + 1)})) << owner;
  }
  EXPECT_EQ(s.claim_count(), 256u);
  const auto before = s.claims();

  auto full = schedule_claim(s, kItem, 1000, {B(0, 1)});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ScheduleRefusal::ScheduleFull);
  EXPECT_EQ(s.claims(), before);
  EXPECT_EQ(s.claim_count(), 256u);

  // A busy owner is reported before a full table.
  auto busy = schedule_claim(s, kItem, 5, {B(0, 1)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ScheduleRefusal::OwnerBusy);

  ASSERT_FALSE(schedule_release_owner(s, ScheduleKey{0, "k0"}, 0).empty());
  EXPECT_TRUE(schedule_claim(s, kItem, 1000, {B(0, 1)}));
}

TEST(IntervalSchedule, releasing_the_whole_claim_removes_owner_and_key) {
  IntervalSchedule s;
  ASSERT_TRUE(schedule_claim(s, kItem, 1, {B(0, 100)}));
  EXPECT_EQ(schedule_release_interval(s, kItem, 1, B(0, 100)), (IntervalList{B(0, 100)}));
  EXPECT_TRUE(s.claims().empty());
  EXPECT_EQ(s.claim_count(), 0u);
  // The owner is free to claim again, under any key.
  EXPECT_TRUE(schedule_claim(s, ScheduleKey{9, "x"}, 1, {B(0, 1)}));
}

TEST(IntervalSchedule, releasing_part_of_a_claim_keeps_the_rest) {
  IntervalSchedule s;
  ASSERT_TRUE(schedule_claim(s, kItem, 1, {B(0, 100)}));
  ASSERT_TRUE(schedule_claim(s, kItem, 2, {B(40, 60)}));

  // Another owner still covers 40..60, so only the outer parts are released.
  EXPECT_EQ(schedule_release_interval(s, kItem, 1, B(30, 70)), (IntervalList{B(30, 40), B(60, 70)}));
  EXPECT_EQ(s.claims().at(kItem).at(1), (IntervalList{B(0, 30), B(70, 100)}));
  EXPECT_EQ(s.claim_count(), 2u);

  // Releasing what the owner does not hold changes nothing.
  EXPECT_TRUE(schedule_release_interval(s, kItem, 1, B(30, 70)).empty());
  EXPECT_EQ(s.claims().at(kItem).at(1), (IntervalList{B(0, 30), B(70, 100)}));

  // The second owner going leaves its key in place for the first.
  EXPECT_EQ(schedule_release_owner(s, kItem, 2), (IntervalList{B(40, 60)}));
  EXPECT_TRUE(s.claims().contains(kItem));
}

TEST(IntervalSchedule, release_and_overlap_of_absent_keys_or_owners_are_empty) {
  IntervalSchedule s;
  ASSERT_TRUE(schedule_claim(s, kItem, 1, {B(0, 10)}));
  EXPECT_TRUE(schedule_release_interval(s, ScheduleKey{1, "nope"}, 1, B(0, 10)).empty());
  EXPECT_TRUE(schedule_release_interval(s, kItem, 2, B(0, 10)).empty());
  EXPECT_TRUE(schedule_release_owner(s, ScheduleKey{2, "item-a"}, 1).empty());
  EXPECT_TRUE(schedule_release_owner(s, kItem, 2).empty());
  EXPECT_FALSE(schedule_overlaps(s, ScheduleKey{1, "nope"}, 1, B(0, 10)));
  EXPECT_FALSE(schedule_overlaps(s, kItem, 2, B(0, 10)));
  EXPECT_TRUE(schedule_union(s, ScheduleKey{1, "nope"}).empty());
  EXPECT_EQ(s.claim_count(), 1u);
}

TEST(IntervalSchedule, overlap_is_intersection_not_touching) {
  IntervalSchedule s;
  ASSERT_TRUE(schedule_claim(s, kItem, 1, {B(10, 20), U(100)}));
  struct Case {
    const char* name;
    ByteInterval probe;
    bool overlaps;
  };
  const Case cases[] = {
      {"inside", B(12, 13), true},       {"touching before", B(0, 10), false},
      {"touching after", B(20, 30), false}, {"straddling start", B(5, 11), true},
      {"in the gap", B(20, 100), false},  {"into the unbounded", B(99, 101), true},
      {"unbounded probe", U(50), true},   {"far past", B(kMax - 1, kMax), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule_overlaps(s, kItem, 1, c.probe), c.overlaps);
  }
}

TEST(IntervalSchedule, empty_claim_records_nothing) {
  IntervalSchedule s;
  auto r = schedule_claim(s, kItem, 1, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(s.claims().empty());
  EXPECT_EQ(s.claim_count(), 0u);
  EXPECT_TRUE(collect_lane_schedule(s, 1).empty());
}

TEST(IntervalSchedule, keys_order_by_kind_byte_then_text_bytes) {
  IntervalSchedule s;
  // A high byte sorts after ASCII: the text compares as unsigned bytes.
  ASSERT_TRUE(schedule_claim(s, ScheduleKey{2, "a"}, 1, {B(0, 1)}));
  ASSERT_TRUE(schedule_claim(s, ScheduleKey{1, "\xc3\xa9"}, 2, {B(0, 1)}));
  ASSERT_TRUE(schedule_claim(s, ScheduleKey{1, "z"}, 3, {B(0, 1)}));
  ASSERT_TRUE(schedule_claim(s, ScheduleKey{1, ""}, 4, {B(0, 1)}));
  std::vector<ScheduleKey> order;
  for (const auto& [key, owners] : s.claims()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<ScheduleKey>{{1, ""}, {1, "z"}, {1, "\xc3\xa9"}, {2, "a"}}));

  EXPECT_EQ(collect_lane_schedule(s, 2), (std::vector<ScheduleKey>{{1, "\xc3\xa9"}}));
  EXPECT_EQ(collect_lane_schedule(s, 1), (std::vector<ScheduleKey>{{2, "a"}}));
  EXPECT_TRUE(collect_lane_schedule(s, 99).empty());
}

TEST(RetryTiming, hints_without_back_off) {
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_EQ(retry_not_before(1, RetryHint::when_online(), 3, now),
            (RetryDecision{RetryDecision::Kind::RetryWhenOnline, 0}));
  EXPECT_EQ(retry_not_before(1, RetryHint::after(2'500), 3, now), (RetryDecision{RetryDecision::Kind::RetryAt, now + 2'500}));
  EXPECT_EQ(retry_not_before(1, RetryHint::after(0), 3, now), (RetryDecision{RetryDecision::Kind::RetryAt, now}));
  for (const auto kind : {RetryHint::Kind::NotRetryable, RetryHint::Kind::Blocked, RetryHint::Kind::Terminal}) {
    EXPECT_EQ(retry_not_before(1, RetryHint{kind, 10}, 0, now).kind, RetryDecision::Kind::NoTimedRetry);
  }
}

TEST(RetryTiming, times_saturate_at_the_largest_value) {
  EXPECT_EQ(retry_not_before(0, RetryHint::after(11), 0, kMax - 10).not_before_unix_ms, kMax);
  EXPECT_EQ(retry_not_before(0, RetryHint::after(10), 0, kMax - 10).not_before_unix_ms, kMax);
  EXPECT_EQ(retry_not_before(0, RetryHint::after(9), 0, kMax - 10).not_before_unix_ms, kMax - 1);
  EXPECT_EQ(retry_not_before(0, RetryHint::after(kMax), 0, kMax).not_before_unix_ms, kMax);
  // Seed 1455 at count 0 draws the full 1000 ms.
  EXPECT_EQ(retry_not_before(1455, RetryHint::backoff(), 0, kMax - 999).not_before_unix_ms, kMax);
  EXPECT_EQ(retry_not_before(1455, RetryHint::backoff(), 0, kMax - 1000).not_before_unix_ms, kMax);
  EXPECT_EQ(retry_not_before(1455, RetryHint::backoff(), 0, kMax - 1001).not_before_unix_ms, kMax - 1);
}

// Expected draws computed independently in Python:
//   cap = min(min(2**min(count,63) * 1000, 2**64-1), 300000)
//   r = (((seed + count) % 2**64) * 6364136223846793005 + 1442695040888963407) % 2**64
//   jitter = r % (cap + 1)
TEST(RetryTiming, back_off_ladder_known_draws) {
  struct Case {
    std::uint32_t count;
    std::uint64_t cap;
    std::uint64_t seed_at_cap;
    std::uint64_t seed_at_zero;
    std::uint64_t draw_for_12345;
  };
  const Case cases[] = {
      {0, 1'000, 1455, 3513, 728},
      {1, 2'000, 7, 1942, 1904},
      {2, 4'000, 6638, 9560, 3861},
      {3, 8'000, 2186, 4426, 4864},
      {8, 256'000, 104417, 11059, 146519},
      {9, 300'000, 555921, 400967, 261240},
      {40, 300'000, 555890, 400936, 107045},
      {63, 300'000, 555867, 400913, 117061},
      {64, 300'000, 555866, 400912, 207242},
      {0xFFFF'FFFF, 300'000, 345394, 251748, 193223},
  };
  const std::uint64_t now = 50'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(retry_backoff_jitter_ms(c.seed_at_cap, c.count), c.cap);
    EXPECT_EQ(retry_backoff_jitter_ms(c.seed_at_zero, c.count), 0u);
    EXPECT_EQ(retry_backoff_jitter_ms(12345, c.count), c.draw_for_12345);
    EXPECT_EQ(retry_not_before(12345, RetryHint::backoff(), c.count, now),
              (RetryDecision{RetryDecision::Kind::RetryAt, now + c.draw_for_12345}));
  }
}

TEST(RetryTiming, seed_plus_count_wraps_before_the_generator_step) {
  // (2**64-1) + 1 wraps to 0, so r is the increment alone: 1442695040888963407 % 2001 == 391.
  EXPECT_EQ(retry_backoff_jitter_ms(kMax, 1), 391u);
  // (2**64-5) + 5 wraps to 0 as well: 1442695040888963407 % 32001 == 13477.
  EXPECT_EQ(retry_backoff_jitter_ms(kMax - 4, 5), 13477u);
}

TEST(RetryTiming, draws_stay_within_their_cap) {
  const std::uint64_t now = 1'000'000;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    const auto zero = retry_not_before(seed, RetryHint::backoff(), 0, now);
    ASSERT_EQ(zero.kind, RetryDecision::Kind::RetryAt);
    ASSERT_GE(zero.not_before_unix_ms, now);
    ASSERT_LE(zero.not_before_unix_ms, now + 1'000);
    ASSERT_LE(retry_not_before(seed, RetryHint::backoff(), 40, now).not_before_unix_ms, now + 300'000);
    ASSERT_EQ(retry_not_before(seed, RetryHint::backoff(), 40, now),
              retry_not_before(seed, RetryHint::backoff(), 40, now));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
