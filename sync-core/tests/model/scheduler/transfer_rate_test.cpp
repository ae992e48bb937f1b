#include "model/scheduler/transfer_rate.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

constexpr auto kDown = TransferDirection::download;
constexpr auto kUp = TransferDirection::upload;
constexpr std::uint64_t kStream = 7;

TransferProgressDescriptor descriptor(std::uint64_t stream, DirectionProgress down, DirectionProgress up = {}) {
  return TransferProgressDescriptor{stream, {down, up}};
}

// A tracker following its own stream, as the application starts it.
TransferRateTracker started(DirectionProgress down = {}, DirectionProgress up = {}) {
  TransferRateTracker t(kStream);
  restart_transfer_stream(t, descriptor(kStream, down, up));
  return t;
}

TEST(TransferRate, samples_are_ignored_until_the_stream_is_followed) {
  TransferRateTracker t(kStream);
  record_transfer_sample(t, kStream, kDown, 100, 0);
  EXPECT_TRUE(t.samples(kDown).empty());

  restart_transfer_stream(t, descriptor(kStream, {}));
  ASSERT_TRUE(t.active());
  record_transfer_sample(t, kStream + 1, kDown, 100, 0);  // another stream
  record_transfer_sample(t, kStream, kDown, 0, 0);        // nothing moved
  EXPECT_TRUE(t.samples(kDown).empty());
  record_transfer_sample(t, kStream, kDown, 100, 0);
  EXPECT_EQ(t.samples(kDown).size(), 1u);
  EXPECT_TRUE(t.samples(kUp).empty());
}

TEST(TransferRate, rate_over_the_window_span) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;  // time, bytes
    std::uint64_t now;
    std::uint64_t rate;
  };
  const Case cases[] = {
      {"four seconds of samples", {{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}}, 3000, 1333},
      {"single sample read soon counts a full second", {{0, 5000}}, 500, 5000},
      {"single sample read later", {{0, 5000}}, 4000, 1250},
      {"single sample read before it was taken", {{2000, 5000}}, 1000, 5000},
      {"same instant adds up", {{10, 300}, {10, 700}}, 10, 1000},
      {"span ignores now", {{0, 1000}, {500, 1000}}, 4000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = started();
    for (const auto& [at, bytes] : c.samples) record_transfer_sample(t, kStream, kDown, bytes, at);
    EXPECT_EQ(transfer_rate(t, kDown, c.now), c.rate);
    EXPECT_EQ(transfer_rate(t, kUp, c.now), 0u);
  }
}

TEST(TransferRate, byte_sums_saturate) {
  auto t = started();
  const auto big = std::numeric_limits<std::uint64_t>::max() - 1;
  record_transfer_sample(t, kStream, kDown, big, 0);
  record_transfer_sample(t, kStream, kDown, big, 0);
  EXPECT_EQ(t.samples(kDown).at(0), std::numeric_limits<std::uint64_t>::max());
  record_transfer_sample(t, kStream, kDown, big, 2000);
  EXPECT_EQ(transfer_rate(t, kDown, 2000), std::numeric_limits<std::uint64_t>::max() / 2000);
}

TEST(TransferRate, window_keeps_64_samples_and_five_seconds) {
  auto t = started();
  for (std::uint64_t at = 0; at < 64; ++at) record_transfer_sample(t, kStream, kDown, 1, at);
  ASSERT_EQ(t.samples(kDown).size(), 64u);
  record_transfer_sample(t, kStream, kDown, 1, 63);  // an existing time evicts nothing
  EXPECT_EQ(t.samples(kDown).size(), 64u);
  EXPECT_EQ(t.samples(kDown).begin()->first, 0u);
  record_transfer_sample(t, kStream, kDown, 1, 64);  // the 65th distinct time
  EXPECT_EQ(t.samples(kDown).size(), 64u);
  EXPECT_EQ(t.samples(kDown).begin()->first, 1u);

  // 5,000 ms after the newest sample only samples at or after the cutoff stay.
  record_transfer_sample(t, kStream, kDown, 1, 5010);
  EXPECT_EQ(t.samples(kDown).begin()->first, 10u);
}

TEST(TransferRate, late_sample_lands_at_its_time_but_prunes_with_the_latest) {
  auto t = started();
  record_transfer_sample(t, kStream, kDown, 10, 1000);
  record_transfer_sample(t, kStream, kDown, 10, 9000);  // cutoff 4000 removes 1000
  record_transfer_sample(t, kStream, kDown, 10, 2000);  // earlier than the latest
  std::vector<std::uint64_t> times;
  for (const auto& [at, bytes] : t.samples(kDown)) times.push_back(at);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{2000, 9000}));
  record_transfer_sample(t, kStream, kDown, 10, 8000);  // the latest is still 9000: 2000 goes
  times.clear();
  for (const auto& [at, bytes] : t.samples(kDown)) times.push_back(at);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{8000, 9000}));
}

TEST(TransferRate, active_estimate_uses_the_descriptor) {
  auto t = started({4000, 10000, 2}, {5, 3, 1});
  for (std::uint64_t at : {0, 1000, 2000, 3000}) record_transfer_sample(t, kStream, kDown, 1000, at);

  const TransferEstimate e = transfer_estimate(t, kDown, 3000);
  EXPECT_EQ(e.transferred, 4000u);
  EXPECT_EQ(e.total, 10000u);
  EXPECT_EQ(e.remaining, 6000u);
  EXPECT_EQ(e.rate, 1333u);
  EXPECT_EQ(e.ungrouped_count, 2u);
  EXPECT_EQ(e.eta_seconds, 5u);  // 6000 / 1333 = 4.5, rounded up

  const TransferEstimate up = transfer_estimate(t, kUp, 3000);
  EXPECT_EQ(up.remaining, 0u) << "more transferred than total counts as nothing left";
  EXPECT_EQ(up.eta_seconds, std::nullopt);
}

TEST(TransferRate, active_eta_needs_three_seconds_of_samples_and_work_left) {
  struct Case {
    const char* name;
    DirectionProgress progress;
    std::vector<std::uint64_t> times;
    std::uint64_t now;
    bool eta;
  };
  const Case cases[] = {
      {"span of exactly 3,000 ms", {0, 100000, 1}, {0, 3000}, 3000, true},
      {"span of 2,999 ms", {0, 100000, 1}, {0, 2999}, 2999, false},
      {"single sample", {0, 100000, 1}, {0}, 4000, false},
      {"no active transfer", {0, 100000, 0}, {0, 3000}, 3000, false},
      {"complete", {100000, 100000, 1}, {0, 3000}, 3000, false},
      {"samples aged out by now", {0, 100000, 1}, {0, 3000}, 8001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = started(c.progress);
    for (const auto at : c.times) record_transfer_sample(t, kStream, kDown, 500, at);
    EXPECT_EQ(transfer_estimate(t, kDown, c.now).eta_seconds.has_value(), c.eta);
  }
}

TEST(TransferRate, estimate_prunes_both_windows) {
  auto t = started({0, 1, 1}, {0, 1, 1});
  record_transfer_sample(t, kStream, kDown, 10, 1000);
  record_transfer_sample(t, kStream, kUp, 10, 1000);
  record_transfer_sample(t, kStream, kUp, 10, 7000);
  (void)transfer_estimate(t, kDown, 6001);
  EXPECT_TRUE(t.samples(kDown).empty());
  EXPECT_EQ(t.samples(kUp).size(), 1u);
  EXPECT_EQ(transfer_estimate(t, kDown, 6001).rate, 0u);
}

// A tracker that followed a stream, then stopped: its window stays for the
// rate, and the estimate comes from the tracked transfers.
constexpr std::uint64_t kBase = 100'000;

TransferRateTracker ended_with_window() {
  auto t = started();
  for (std::uint64_t at : {0, 1000, 2000, 3000}) record_transfer_sample(t, kStream, kDown, 1000, kBase + at);
  end_transfer_stream(t);
  return t;
}

TEST(TransferRate, tracked_transfers_are_summed_and_counted) {
  TransferRateTracker t(kStream);
  t.track_transfer({kDown, false, false, true, 1000, 400, 3000});
  t.track_transfer({kDown, true, false, true, 500, 500, 3000});
  t.track_transfer({kDown, false, false, false, 0, 70, 3000});
  t.track_transfer({kUp, false, false, true, 9999, 0, 3000});
  const TransferEstimate e = transfer_estimate(t, kDown, 3000);
  EXPECT_EQ(e.transferred, 970u);
  EXPECT_EQ(e.total, 1500u);
  EXPECT_EQ(e.remaining, 530u);
  EXPECT_EQ(e.ungrouped_count, 2u);
  EXPECT_EQ(e.grouped_count, 1u);
  EXPECT_EQ(e.unknown_size_count, 1u);
  EXPECT_EQ(e.rate, 0u);  // nothing sampled yet
  EXPECT_EQ(e.eta_seconds, std::nullopt);
}

TEST(TransferRate, tracked_eta_and_stalls) {
  const std::uint64_t now = kBase + 3000;
  struct Case {
    const char* name;
    std::vector<TrackedTransfer> transfers;
    std::uint64_t rate;
    std::uint64_t total;
    std::optional<std::uint64_t> eta;
  };
  const Case cases[] = {
      {"known remainder over the rate", {{kDown, false, false, true, 10000, 4000, now}}, 1333, 10000, 5},
      {"flagged stall suppresses only the eta",
       {{kDown, false, true, true, 10000, 4000, now}, {kDown, false, false, true, 10, 0, now}},
       1333, 10010, std::nullopt},
      {"quiet past the threshold stalls", {{kDown, false, false, true, 10000, 4000, now - 5001}}, 1333, 10000,
       std::nullopt},
      {"quiet up to the threshold does not", {{kDown, false, false, true, 10000, 4000, now - 5000}}, 1333, 10000, 5},
      {"a stalled but complete transfer does not count",
       {{kDown, false, true, true, 100, 100, kBase}, {kDown, false, false, true, 1333, 0, now}}, 1333, 1433, 1},
      {"unknown sizes alone give no rate", {{kDown, false, false, false, 0, 10, now}}, 0, 0, std::nullopt},
      {"other direction only", {{kUp, false, false, true, 10000, 0, now}}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRateTracker t = ended_with_window();
    ASSERT_FALSE(t.active());
    for (const auto& tr : c.transfers) t.track_transfer(tr);
    const TransferEstimate e = transfer_estimate(t, kDown, now);
    EXPECT_EQ(e.rate, c.rate);
    EXPECT_EQ(e.total, c.total);
    EXPECT_EQ(e.eta_seconds, c.eta);
  }
}

TEST(TransferRate, ended_stream_ignores_further_samples) {
  TransferRateTracker t = ended_with_window();
  record_transfer_sample(t, kStream, kDown, 1000, kBase + 3500);
  EXPECT_EQ(t.samples(kDown).size(), 4u);
}

TEST(TransferRate, restart_only_for_the_trackers_own_stream) {
  auto t = started({1, 2, 3});
  record_transfer_sample(t, kStream, kDown, 10, 100);
  t.track_transfer({kDown, false, false, true, 5, 1, 100});

  restart_transfer_stream(t, descriptor(kStream + 1, {9, 9, 9}));
  EXPECT_EQ(t.descriptor(), descriptor(kStream, {1, 2, 3}));
  EXPECT_EQ(t.samples(kDown).size(), 1u);
  EXPECT_EQ(t.transfers().size(), 1u);

  restart_transfer_stream(t, descriptor(kStream, {4, 5, 6}));
  EXPECT_TRUE(t.active());
  EXPECT_EQ(t.descriptor(), descriptor(kStream, {4, 5, 6}));
  EXPECT_TRUE(t.samples(kDown).empty());
  EXPECT_TRUE(t.transfers().empty());
  // The latest sample time is forgotten too: an old time is no longer pruned by it.
  record_transfer_sample(t, kStream, kDown, 10, 50);
  record_transfer_sample(t, kStream, kDown, 10, 20);
  EXPECT_EQ(t.samples(kDown).size(), 2u);
}

TEST(TransferRate, follow_moves_forward_and_keeps_the_windows) {
  auto t = started({1, 2, 3});
  record_transfer_sample(t, kStream, kDown, 10, 100);
  t.track_transfer({kDown, false, false, true, 5, 1, 100});

  EXPECT_FALSE(follow_transfer_stream(t, descriptor(kStream - 1, {9, 9, 9})));
  EXPECT_EQ(t.stream_id(), kStream);
  EXPECT_EQ(t.descriptor(), descriptor(kStream, {1, 2, 3}));
  EXPECT_EQ(t.transfers().size(), 1u);

  EXPECT_TRUE(follow_transfer_stream(t, descriptor(kStream + 5, {7, 8, 9})));
  EXPECT_EQ(t.stream_id(), kStream + 5);
  EXPECT_EQ(t.descriptor(), descriptor(kStream + 5, {7, 8, 9}));
  EXPECT_TRUE(t.transfers().empty());
  EXPECT_EQ(t.samples(kDown).size(), 1u);

  // Samples of the stream left behind are ignored; the new one's count.
  record_transfer_sample(t, kStream, kDown, 10, 200);
  record_transfer_sample(t, kStream + 5, kDown, 10, 300);
  EXPECT_EQ(t.samples(kDown).size(), 2u);
  // Once moved on, the old stream id can no longer restart the tracker.
  restart_transfer_stream(t, descriptor(kStream, {}));
  EXPECT_EQ(t.descriptor(), descriptor(kStream + 5, {7, 8, 9}));
  EXPECT_EQ(t.samples(kDown).size(), 2u);
}

TEST(TransferRate, follow_activates_a_fresh_tracker_for_a_newer_stream) {
  TransferRateTracker t(kStream);
  EXPECT_TRUE(follow_transfer_stream(t, descriptor(kStream, {})));
  EXPECT_TRUE(t.active());
  EXPECT_EQ(t.stream_id(), kStream);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
