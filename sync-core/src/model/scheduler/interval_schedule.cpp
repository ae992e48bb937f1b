#include "model/scheduler/interval_schedule.h"

#include <algorithm>
#include <limits>

#include "model/invariant.h"

namespace velmora::core {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

ByteInterval bounded_piece(std::uint64_t start, std::uint64_t end) {
  const auto piece = ByteInterval::bounded(start, end);
  invariant(piece.has_value(), "subtraction keeps a non-empty finite interval");
  return *piece;
}

}  // namespace

IntervalList normalize_intervals(const IntervalList& intervals) {
  IntervalList sorted = intervals;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteInterval& l, const ByteInterval& r) { return l.start() < r.start(); });

  IntervalList out;
  out.reserve(sorted.size());
  for (const ByteInterval& next : sorted) {
    if (out.empty()) {
      out.push_back(next);
      continue;
    }
    ByteInterval& last = out.back();
    if (last.is_unbounded()) continue;  // it already reaches the end of the object
    const std::uint64_t last_end = *last.end();
    if (last_end < next.start()) {
      out.push_back(next);  // at least one byte lies between them
    } else if (next.is_unbounded()) {
      last = ByteInterval::unbounded(last.start());
    } else {
      last = *ByteInterval::bounded(last.start(), std::max(last_end, *next.end()));
    }
  }
  return out;
}

IntervalList subtract_intervals(const IntervalList& a_list, const IntervalList& b_list) {
  const IntervalList as = normalize_intervals(a_list);
  const IntervalList bs = normalize_intervals(b_list);

  IntervalList out;
  for (const ByteInterval& a : as) {
    std::uint64_t current = a.start();
    const std::optional<std::uint64_t> a_end = a.end();
    bool finished = false;
    for (const ByteInterval& b : bs) {
      if (!b.is_unbounded() && *b.end() <= current) continue;
      if (a_end && b.start() >= *a_end) break;
      if (current < b.start()) out.push_back(bounded_piece(current, b.start()));
      if (b.is_unbounded()) {
        finished = true;
        break;
      }
      current = *b.end();
      if (a_end && current >= *a_end) {
        finished = true;
        break;
      }
    }
    if (finished) continue;
    if (a_end) {
      out.push_back(bounded_piece(current, *a_end));
    } else {
      out.push_back(ByteInterval::unbounded(current));
    }
  }
  return out;
}

std::string_view word(ScheduleRefusal refusal) noexcept {
  switch (refusal) {
    case ScheduleRefusal::OwnerBusy: return "owner_busy";
    case ScheduleRefusal::ScheduleFull: return "schedule_full";
  }
  return "unknown";
}

void IntervalSchedule::count_added() noexcept {
  if (claim_count_ != u64_max) ++claim_count_;
}

void IntervalSchedule::count_removed() noexcept {
  if (claim_count_ != 0) --claim_count_;
}

IntervalList schedule_union(const IntervalSchedule& schedule, const ScheduleKey& key) {
  const auto found = schedule.claims().find(key);
  if (found == schedule.claims().end()) return {};
  IntervalList all;
  for (const auto& [owner, intervals] : found->second) all.insert(all.end(), intervals.begin(), intervals.end());
  return normalize_intervals(all);
}

std::expected<IntervalList, ScheduleRefusal> schedule_claim(IntervalSchedule& schedule, const ScheduleKey& key,
                                                            std::uint64_t owner, const IntervalList& intervals) {
  for (const auto& [k, owners] : schedule.claims_) {
    if (owners.contains(owner)) return std::unexpected(ScheduleRefusal::OwnerBusy);
  }
  if (schedule.claim_count_ >= IntervalSchedule::max_claims) return std::unexpected(ScheduleRefusal::ScheduleFull);

  IntervalList claimed = normalize_intervals(intervals);
  // An empty entry would hold no claim but still block the owner and count
  // towards the limit.
  if (claimed.empty()) return IntervalList{};

  const IntervalList before = schedule_union(schedule, key);
  schedule.claims_[key][owner] = std::move(claimed);
  schedule.count_added();
  const IntervalList after = schedule_union(schedule, key);
  return subtract_intervals(after, before);
}

IntervalList schedule_release_interval(IntervalSchedule& schedule, const ScheduleKey& key, std::uint64_t owner,
                                       const ByteInterval& interval) {
  const auto key_it = schedule.claims_.find(key);
  if (key_it == schedule.claims_.end()) return {};
  const auto owner_it = key_it->second.find(owner);
  if (owner_it == key_it->second.end()) return {};

  const IntervalList before = schedule_union(schedule, key);
  IntervalList remainder = subtract_intervals(owner_it->second, {interval});
  if (!remainder.empty()) {
    owner_it->second = std::move(remainder);
  } else {
    key_it->second.erase(owner_it);
    schedule.count_removed();
    if (key_it->second.empty()) schedule.claims_.erase(key_it);
  }
  const IntervalList after = schedule_union(schedule, key);
  return subtract_intervals(before, after);
}

IntervalList schedule_release_owner(IntervalSchedule& schedule, const ScheduleKey& key, std::uint64_t owner) {
  {
    const auto key_it = schedule.claims_.find(key);
    if (key_it == schedule.claims_.end() || !key_it->second.contains(owner)) return {};
  }
  const IntervalList before = schedule_union(schedule, key);
  const auto key_it = schedule.claims_.find(key);
  invariant(key_it != schedule.claims_.end(), "request presence was checked without concurrent mutation");
  key_it->second.erase(owner);
  schedule.count_removed();
  if (key_it->second.empty()) schedule.claims_.erase(key_it);
  const IntervalList after = schedule_union(schedule, key);
  return subtract_intervals(before, after);
}

bool schedule_overlaps(const IntervalSchedule& schedule, const ScheduleKey& key, std::uint64_t owner,
                       const ByteInterval& interval) {
  const auto key_it = schedule.claims().find(key);
  if (key_it == schedule.claims().end()) return false;
  const auto owner_it = key_it->second.find(owner);
  if (owner_it == key_it->second.end()) return false;
  return subtract_intervals(owner_it->second, {interval}) != owner_it->second;
}

std::vector<ScheduleKey> collect_lane_schedule(const IntervalSchedule& schedule, std::uint64_t owner) {
  std::vector<ScheduleKey> keys;
  for (const auto& [key, owners] : schedule.claims()) {
    if (owners.contains(owner)) keys.push_back(key);
  }
  return keys;
}

std::uint64_t retry_backoff_jitter_ms(std::uint64_t seed, std::uint32_t retry_count) noexcept {
  constexpr std::uint64_t base_ms = 1000;
  constexpr std::uint64_t cap_limit_ms = 300'000;
  // Knuth's MMIX linear congruential generator, one step.
  constexpr std::uint64_t multiplier = 6'364'136'223'846'793'005ULL;
  constexpr std::uint64_t increment = 1'442'695'040'888'963'407ULL;

  const unsigned n = std::min<std::uint32_t>(retry_count, 63);
  const std::uint64_t power = std::uint64_t{1} << n;
  const std::uint64_t doubled = power > u64_max / base_ms ? u64_max : power * base_ms;
  const std::uint64_t cap = std::min(doubled, cap_limit_ms);
  // The full retry count feeds the generator, not the clamped exponent; the
  // arithmetic wraps on purpose.
  const std::uint64_t r = (seed + retry_count) * multiplier + increment;
  return r % (cap + 1);
}

RetryDecision retry_not_before(std::uint64_t seed, RetryHint hint, std::uint32_t retry_count,
                               std::uint64_t now_unix_ms) noexcept {
  const auto at = [now_unix_ms](std::uint64_t delay) {
    const std::uint64_t t = delay > u64_max - now_unix_ms ? u64_max : now_unix_ms + delay;
    return RetryDecision{RetryDecision::Kind::RetryAt, t};
  };
  switch (hint.kind) {
    case RetryHint::Kind::WhenOnline: return {RetryDecision::Kind::RetryWhenOnline, 0};
    case RetryHint::Kind::After: return at(hint.delay_ms);
    case RetryHint::Kind::Backoff: return at(retry_backoff_jitter_ms(seed, retry_count));
    case RetryHint::Kind::NotRetryable:
    case RetryHint::Kind::Blocked:
    case RetryHint::Kind::Terminal: break;
  }
  return {RetryDecision::Kind::NoTimedRetry, 0};
}

}  // namespace velmora::core
