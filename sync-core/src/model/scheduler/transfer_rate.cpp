#include "model/scheduler/transfer_rate.h"

#include <algorithm>
#include <limits>

namespace velmora::core {

namespace {

constexpr std::uint64_t rate_u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return b > rate_u64_max - a ? rate_u64_max : a + b; }
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > rate_u64_max / a) return rate_u64_max;
  return a * b;
}
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

void drop_before(std::map<std::uint64_t, std::uint64_t>& samples, std::uint64_t cutoff) {
  samples.erase(samples.begin(), samples.lower_bound(cutoff));
}

std::uint64_t window_span(const std::map<std::uint64_t, std::uint64_t>& samples) noexcept {
  if (samples.empty()) return 0;
  return samples.rbegin()->first - samples.begin()->first;
}

}  // namespace

void record_transfer_sample(TransferRateTracker& tracker, std::uint64_t stream_id, TransferDirection direction,
                            std::uint64_t bytes, std::uint64_t now_ms) {
  if (bytes == 0 || !tracker.active_ || stream_id != tracker.stream_id_) return;
  auto& window = tracker.windows_[TransferRateTracker::index(direction)];

  // The window's clock never runs backwards: a late sample still lands at its
  // own time, but cannot revive samples a later one already aged out.
  const std::uint64_t latest = window.latest_ms ? std::max(*window.latest_ms, now_ms) : now_ms;
  window.latest_ms = latest;
  drop_before(window.samples, sub_floor(latest, TransferRateTracker::window_ms));

  auto slot = window.samples.find(now_ms);
  if (slot == window.samples.end()) {
    if (window.samples.size() >= TransferRateTracker::max_samples) window.samples.erase(window.samples.begin());
    slot = window.samples.emplace(now_ms, 0).first;
  }
  slot->second = add_sat(slot->second, bytes);
}

std::uint64_t transfer_rate(const TransferRateTracker& tracker, TransferDirection direction, std::uint64_t now_ms) {
  const auto& samples = tracker.windows_[TransferRateTracker::index(direction)].samples;
  if (samples.empty()) return 0;
  std::uint64_t sum = 0;
  for (const auto& [at, bytes] : samples) sum = add_sat(sum, bytes);
  const std::uint64_t oldest = samples.begin()->first;
  const std::uint64_t newest = samples.rbegin()->first;
  // A single instant says nothing about duration: count at least a second.
  const std::uint64_t span = newest != oldest ? newest - oldest : std::max<std::uint64_t>(1000, sub_floor(now_ms, oldest));
  return mul_sat(sum, 1000) / span;
}

TransferEstimate transfer_estimate(TransferRateTracker& tracker, TransferDirection direction, std::uint64_t now_ms) {
  const std::uint64_t cutoff = sub_floor(now_ms, TransferRateTracker::window_ms);
  for (auto& window : tracker.windows_) drop_before(window.samples, cutoff);

  const auto& samples = tracker.windows_[TransferRateTracker::index(direction)].samples;
  const bool span_long_enough = window_span(samples) >= TransferRateTracker::min_eta_span_ms;
  const std::uint64_t rate = transfer_rate(tracker, direction, now_ms);

  TransferEstimate e;
  if (tracker.active_) {
    const DirectionProgress& p = tracker.descriptor_.directions[TransferRateTracker::index(direction)];
    e.transferred = p.transferred;
    e.total = p.total;
    e.remaining = sub_floor(p.total, p.transferred);
    e.rate = rate;
    e.ungrouped_count = p.active_count;
    if (p.transferred < p.total && rate != 0 && p.active_count != 0 && span_long_enough) {
      e.eta_seconds = div_ceil(e.remaining, rate);
    }
    return e;
  }

  bool stalled = false;
  bool any_known_total = false;
  std::uint64_t known_remaining = 0;
  for (const TrackedTransfer& t : tracker.transfers_) {
    if (t.direction != direction) continue;
    if (t.grouped) {
      ++e.grouped_count;
    } else {
      ++e.ungrouped_count;
    }
    e.transferred = add_sat(e.transferred, t.transferred);
    if (!t.total_known) {
      ++e.unknown_size_count;
      continue;
    }
    any_known_total = true;
    e.total = add_sat(e.total, t.total);
    if (t.transferred < t.total) {
      const bool quiet = sub_floor(now_ms, t.last_progress_ms) > tracker.stall_threshold_ms_;
      if (t.stalled || quiet) {
        stalled = true;
      } else {
        known_remaining = add_sat(known_remaining, t.total - t.transferred);
      }
    }
  }
  e.remaining = sub_floor(e.total, e.transferred);
  if (any_known_total) e.rate = rate;
  if (!stalled && known_remaining != 0 && e.rate != 0 && span_long_enough) {
    e.eta_seconds = div_ceil(known_remaining, e.rate);
  }
  return e;
}

void restart_transfer_stream(TransferRateTracker& tracker, const TransferProgressDescriptor& descriptor) {
  if (descriptor.stream_id != tracker.stream_id_) return;
  tracker.windows_ = {};
  tracker.transfers_.clear();
  tracker.descriptor_ = descriptor;
  tracker.active_ = true;
}

bool follow_transfer_stream(TransferRateTracker& tracker, const TransferProgressDescriptor& descriptor) {
  if (descriptor.stream_id < tracker.stream_id_) return false;
  tracker.stream_id_ = descriptor.stream_id;
  tracker.transfers_.clear();
  tracker.descriptor_ = descriptor;
  tracker.active_ = true;
  return true;
}

void end_transfer_stream(TransferRateTracker& tracker) { tracker.active_ = false; }

}  // namespace velmora::core
