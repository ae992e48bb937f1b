#pragma once

// The digests that identify an on-demand download: one of its request, one of
// its cohort, one binding both to the byte ranges demanded and bound, and one
// per range delivered under that binding. Their framing (tag, little-endian
// data length, data) differs from the big-endian length prefixes of the
// logical object identity; the two are not interchangeable.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"

namespace velmora::core {

inline constexpr std::string_view hydration_request_tag = "hydration-request-v1";
inline constexpr std::string_view hydration_cohort_tag = "hydration-cohort-v1";
inline constexpr std::string_view hydration_binding_tag = "exact-hydration-binding-v1";
inline constexpr std::string_view hydration_delivery_tag = "exact-hydration-delivery-v1";

// The tag and the 8-byte length must fit one SHA-256 block.
inline constexpr std::size_t max_hydration_tag_bytes = 56;
inline constexpr std::uint64_t max_hydration_length = (std::uint64_t{1} << 63) - 1;

enum class HydrationRefusal : std::uint8_t {
  invalid_interval,
  range_not_bound,
};
std::string_view word(HydrationRefusal refusal) noexcept;

// A half-open byte range [start, end).
struct HydrationRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const HydrationRange&, const HydrationRange&) = default;
};

// A file's logical length with one or two sorted, disjoint, non-touching
// ranges inside it (none for length 0). Only `build_hydration_range_set`
// makes one, so a set in hand always holds.
class HydrationRangeSet {
 public:
  std::uint64_t length() const noexcept { return length_; }
  const std::vector<HydrationRange>& ranges() const noexcept { return ranges_; }

  friend bool operator==(const HydrationRangeSet&, const HydrationRangeSet&) = default;

 private:
  friend std::expected<HydrationRangeSet, HydrationRefusal> build_hydration_range_set(
      std::uint64_t length, std::span<const HydrationRange> ranges);
  std::uint64_t length_ = 0;
  std::vector<HydrationRange> ranges_;
};

struct HydrationBinding {
  HydrationRangeSet demanded;
  HydrationRangeSet bound;  // each range inside one demanded range
  Digest32 request_digest{};
  Digest32 cohort_digest{};
  Digest32 binding_digest{};

  friend bool operator==(const HydrationBinding&, const HydrationBinding&) = default;
};

struct HydrationDelivery {
  HydrationBinding binding;
  HydrationRange delivered;
  Digest32 delivery_digest{};

  friend bool operator==(const HydrationDelivery&, const HydrationDelivery&) = default;
};

// sha256(tag + len64le(data) + data). Tags longer than 56 bytes are a
// programming error.
Digest32 hydration_digest(std::string_view tag, std::span<const std::uint8_t> data);

// Zero ranges for length 0, one or two for a positive length (at most 2^63-1);
// each range non-empty and inside the length. Overlapping or touching ranges
// merge.
std::expected<HydrationRangeSet, HydrationRefusal> build_hydration_range_set(std::uint64_t length,
                                                                             std::span<const HydrationRange> ranges);

// The request and cohort bytes are packed by the hydration request builder;
// only their framing is fixed here.
std::expected<HydrationBinding, HydrationRefusal> bind_hydration_request(std::span<const std::uint8_t> request,
                                                                         std::span<const std::uint8_t> cohort,
                                                                         std::uint64_t length,
                                                                         std::span<const HydrationRange> demanded,
                                                                         std::span<const HydrationRange> bound);

// A non-empty range inside one single bound range of the binding.
std::expected<HydrationDelivery, HydrationRefusal> hydration_delivery(const HydrationBinding& binding,
                                                                      std::uint64_t start, std::uint64_t end);

// True when one single range of the set contains [start, end) and start < end.
bool ranges_cover(const HydrationRangeSet& set, std::uint64_t start, std::uint64_t end) noexcept;

// 64 lower-case hexadecimal characters, first byte first.
std::string digest_hex(const Digest32& digest);

}  // namespace velmora::core
