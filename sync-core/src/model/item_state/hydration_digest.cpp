#include "model/item_state/hydration_digest.h"

#include <algorithm>

#include "model/invariant.h"

namespace velmora::core {

namespace {

void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (i * 8)));
}

void append_ranges(std::vector<std::uint8_t>& out, const HydrationRangeSet& set) {
  for (const HydrationRange& r : set.ranges()) {
    append_u64_le(out, r.start);
    append_u64_le(out, r.end);
  }
}

bool inside_one(const HydrationRangeSet& set, std::uint64_t start, std::uint64_t end) noexcept {
  return std::any_of(set.ranges().begin(), set.ranges().end(),
                     [&](const HydrationRange& r) { return start >= r.start && end <= r.end; });
}

}  // namespace

std::string_view word(HydrationRefusal refusal) noexcept {
  switch (refusal) {
    case HydrationRefusal::invalid_interval: return "invalid_interval";
    case HydrationRefusal::range_not_bound: return "range_not_bound";
  }
  return "unknown";
}

// Framing: sha256(tag + len64le(data) + data); no zero byte after the tag.
Digest32 hydration_digest(std::string_view tag, std::span<const std::uint8_t> data) {
  invariant(tag.size() <= max_hydration_tag_bytes, "hydration digest tag fits one block with its length");
  Sha256Writer w;
  w.tag(tag).framed_le(data);
  return w.finish();
}

std::expected<HydrationRangeSet, HydrationRefusal> build_hydration_range_set(std::uint64_t length,
                                                                             std::span<const HydrationRange> ranges) {
  const auto refuse = std::unexpected(HydrationRefusal::invalid_interval);
  if (length > max_hydration_length) return refuse;
  if (length == 0 ? !ranges.empty() : (ranges.empty() || ranges.size() > 2)) return refuse;
  for (const HydrationRange& r : ranges) {
    if (r.start >= r.end || r.end > length) return refuse;
  }

  HydrationRangeSet set;
  set.length_ = length;
  set.ranges_.assign(ranges.begin(), ranges.end());
  std::sort(set.ranges_.begin(), set.ranges_.end(),
            [](const HydrationRange& a, const HydrationRange& b) { return a.start < b.start; });
  if (set.ranges_.size() == 2 && set.ranges_[0].end >= set.ranges_[1].start) {
    set.ranges_[0].end = std::max(set.ranges_[0].end, set.ranges_[1].end);
    set.ranges_.pop_back();
  }
  return set;
}

std::expected<HydrationBinding, HydrationRefusal> bind_hydration_request(std::span<const std::uint8_t> request,
                                                                         std::span<const std::uint8_t> cohort,
                                                                         std::uint64_t length,
                                                                         std::span<const HydrationRange> demanded,
                                                                         std::span<const HydrationRange> bound) {
  auto demanded_set = build_hydration_range_set(length, demanded);
  if (!demanded_set) return std::unexpected(demanded_set.error());
  auto bound_set = build_hydration_range_set(length, bound);
  if (!bound_set) return std::unexpected(bound_set.error());
  if (!bound_set->ranges().empty()) {
    if (demanded_set->ranges().empty()) return std::unexpected(HydrationRefusal::invalid_interval);
    for (const HydrationRange& r : bound_set->ranges()) {
      if (r.start >= r.end || !inside_one(*demanded_set, r.start, r.end)) {
        return std::unexpected(HydrationRefusal::invalid_interval);
      }
    }
  }

  HydrationBinding out;
  out.request_digest = hydration_digest(hydration_request_tag, request);
  out.cohort_digest = hydration_digest(hydration_cohort_tag, cohort);

  // Binding data: request digest, cohort digest, len64le, then start64le and
  // end64le of every demanded range, then of every bound range.
  std::vector<std::uint8_t> data;
  data.reserve(32 + 32 + 8 + 16 * (demanded_set->ranges().size() + bound_set->ranges().size()));
  data.insert(data.end(), out.request_digest.begin(), out.request_digest.end());
  data.insert(data.end(), out.cohort_digest.begin(), out.cohort_digest.end());
  append_u64_le(data, length);
  append_ranges(data, *demanded_set);
  append_ranges(data, *bound_set);
  out.binding_digest = hydration_digest(hydration_binding_tag, data);

  out.demanded = std::move(*demanded_set);
  out.bound = std::move(*bound_set);
  return out;
}

std::expected<HydrationDelivery, HydrationRefusal> hydration_delivery(const HydrationBinding& binding,
                                                                      std::uint64_t start, std::uint64_t end) {
  if (!ranges_cover(binding.bound, start, end)) return std::unexpected(HydrationRefusal::range_not_bound);

  // Delivery data: binding digest, start64le, end64le (48 bytes).
  std::vector<std::uint8_t> data;
  data.reserve(48);
  data.insert(data.end(), binding.binding_digest.begin(), binding.binding_digest.end());
  append_u64_le(data, start);
  append_u64_le(data, end);
  return HydrationDelivery{binding, HydrationRange{start, end}, hydration_digest(hydration_delivery_tag, data)};
}

bool ranges_cover(const HydrationRangeSet& set, std::uint64_t start, std::uint64_t end) noexcept {
  return start < end && inside_one(set, start, end);
}

std::string digest_hex(const Digest32& digest) { return hex_lower(digest); }

}  // namespace velmora::core
