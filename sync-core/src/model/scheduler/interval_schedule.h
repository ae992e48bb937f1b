#pragma once

// Byte-range claims of concurrent requests, and the retry timing of failed
// attempts. Both are pure bookkeeping: whoever holds a schedule serialises
// the calls, and time is always handed in.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// Byte offsets [start, end) of an object, or [start, end of the object).
// A bounded interval is never empty: the constructor refuses end <= start,
// and the schedule arithmetic relies on it.
class ByteInterval {
 public:
  enum class Kind : std::uint8_t { Bounded, Unbounded };

  static std::optional<ByteInterval> bounded(std::uint64_t start, std::uint64_t end) noexcept {
    if (end <= start) return std::nullopt;
    return ByteInterval(Kind::Bounded, start, end);
  }
  static ByteInterval unbounded(std::uint64_t start) noexcept { return ByteInterval(Kind::Unbounded, start, 0); }

  Kind kind() const noexcept { return kind_; }
  bool is_unbounded() const noexcept { return kind_ == Kind::Unbounded; }
  std::uint64_t start() const noexcept { return start_; }
  // Exclusive end; none for an unbounded interval.
  std::optional<std::uint64_t> end() const noexcept {
    if (kind_ == Kind::Unbounded) return std::nullopt;
    return end_;
  }

  friend bool operator==(const ByteInterval&, const ByteInterval&) = default;

 private:
  ByteInterval(Kind kind, std::uint64_t start, std::uint64_t end) noexcept : kind_(kind), start_(start), end_(end) {}

  Kind kind_;
  std::uint64_t start_;
  std::uint64_t end_;  // 0 for an unbounded interval, so equality stays exact
};

using IntervalList = std::vector<ByteInterval>;

// Sorted by start, no two intervals overlapping or touching, at most the last
// one unbounded.
IntervalList normalize_intervals(const IntervalList& intervals);

// `a` minus `b`, normalised.
IntervalList subtract_intervals(const IntervalList& a, const IntervalList& b);

// What a claim is made under: a one-byte kind, then a text. Keys order by the
// kind byte, then by the text's bytes (std::string compares as unsigned bytes).
struct ScheduleKey {
  std::uint8_t kind = 0;
  std::string text;

  friend auto operator<=>(const ScheduleKey&, const ScheduleKey&) = default;
  friend bool operator==(const ScheduleKey&, const ScheduleKey&) = default;
};

enum class ScheduleRefusal : std::uint8_t { OwnerBusy, ScheduleFull };
std::string_view word(ScheduleRefusal refusal) noexcept;  // "owner_busy", "schedule_full"

// Which owners claim which byte ranges under which key. An owner holds at most
// one claim in the whole table, an owner's entry is never empty, and a key
// with no owners left is removed.
class IntervalSchedule {
 public:
  static constexpr std::size_t max_claims = 256;

  using OwnerMap = std::map<std::uint64_t, IntervalList>;

  const std::map<ScheduleKey, OwnerMap>& claims() const noexcept { return claims_; }
  std::uint64_t claim_count() const noexcept { return claim_count_; }

 private:
  friend std::expected<IntervalList, ScheduleRefusal> schedule_claim(IntervalSchedule&, const ScheduleKey&,
                                                                     std::uint64_t, const IntervalList&);
  friend IntervalList schedule_release_interval(IntervalSchedule&, const ScheduleKey&, std::uint64_t,
                                                const ByteInterval&);
  friend IntervalList schedule_release_owner(IntervalSchedule&, const ScheduleKey&, std::uint64_t);

  void count_added() noexcept;
  void count_removed() noexcept;

  std::map<ScheduleKey, OwnerMap> claims_;
  std::uint64_t claim_count_ = 0;
};

// Claims `intervals` under `key` for `owner`; returns what became covered
// under the key that was not covered before. A refusal changes nothing. An
// empty claim (nothing to cover) records no entry and returns nothing.
std::expected<IntervalList, ScheduleRefusal> schedule_claim(IntervalSchedule& schedule, const ScheduleKey& key,
                                                            std::uint64_t owner, const IntervalList& intervals);

// Removes one interval from the owner's claim; returns what is no longer
// covered by anybody under the key.
IntervalList schedule_release_interval(IntervalSchedule& schedule, const ScheduleKey& key, std::uint64_t owner,
                                       const ByteInterval& interval);

// Removes the owner's whole claim under the key; returns what is no longer
// covered by anybody under the key.
IntervalList schedule_release_owner(IntervalSchedule& schedule, const ScheduleKey& key, std::uint64_t owner);

bool schedule_overlaps(const IntervalSchedule& schedule, const ScheduleKey& key, std::uint64_t owner,
                       const ByteInterval& interval);

// The normalised union of every owner's claim under the key.
IntervalList schedule_union(const IntervalSchedule& schedule, const ScheduleKey& key);

// The keys under which the owner holds a claim, in key order.
std::vector<ScheduleKey> collect_lane_schedule(const IntervalSchedule& schedule, std::uint64_t owner);

// What a failure says about retrying it. The operation journal maps its
// failure results onto these; the last three never give a retry time.
struct RetryHint {
  enum class Kind : std::uint8_t { Backoff, After, WhenOnline, NotRetryable, Blocked, Terminal };

  Kind kind = Kind::Backoff;
  std::uint64_t delay_ms = 0;  // read for After only

  static RetryHint backoff() noexcept { return {Kind::Backoff, 0}; }
  static RetryHint after(std::uint64_t delay_ms) noexcept { return {Kind::After, delay_ms}; }
  static RetryHint when_online() noexcept { return {Kind::WhenOnline, 0}; }

  friend bool operator==(const RetryHint&, const RetryHint&) = default;
};

struct RetryDecision {
  enum class Kind : std::uint8_t { RetryWhenOnline, RetryAt, NoTimedRetry };

  Kind kind = Kind::NoTimedRetry;
  std::uint64_t not_before_unix_ms = 0;  // meaningful for RetryAt only

  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// When a failed attempt may run again. Deterministic in (seed, retry count);
// a time past the largest 64-bit value saturates there, and callers that
// store it refuse what does not fit a signed 64-bit number.
RetryDecision retry_not_before(std::uint64_t seed, RetryHint hint, std::uint32_t retry_count,
                               std::uint64_t now_unix_ms) noexcept;

// The back-off delay alone, in [0, cap] with cap = min(2^min(count, 63) s, 300 s).
std::uint64_t retry_backoff_jitter_ms(std::uint64_t seed, std::uint32_t retry_count) noexcept;

}  // namespace velmora::core
