#include "model/operation/transfer_segment_fit.h"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "model/operation/upload_segments.h"

namespace velmora::core {

namespace {

// Snapshot transfers of this many bytes or more go in parts.
constexpr std::uint64_t snapshot_multipart_threshold = 33'554'432;
constexpr std::uint64_t max_snapshot_parts = std::uint64_t{1} << 41;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Part n of a transfer cut into `part` bytes: [n·part, min(size, n·part + part)).
bool is_part(std::uint64_t size, std::uint64_t part, std::int64_t ordinal, std::optional<SegmentRange> range,
             std::int64_t logical_bytes) {
  if (part == 0 || ordinal < 0 || !range || range->start < 0 || range->end_exclusive < 0) return false;
  const auto n = static_cast<std::uint64_t>(ordinal);
  if (n > std::numeric_limits<std::uint64_t>::max() / part) return false;
  const std::uint64_t start = n * part;
  if (start >= size) return false;
  const std::uint64_t end = std::min(size, saturating_add(start, part));
  return static_cast<std::uint64_t>(range->start) == start && static_cast<std::uint64_t>(range->end_exclusive) == end &&
         logical_bytes >= 0 && static_cast<std::uint64_t>(logical_bytes) == end - start;
}

bool is_single_segment(std::uint64_t size, std::int64_t ordinal, std::optional<SegmentRange> range,
                       std::int64_t logical_bytes) {
  return ordinal == 0 && !range && logical_bytes >= 0 && static_cast<std::uint64_t>(logical_bytes) <= size;
}

// Sorted, overlapping ranges merged; none when a range is empty or reversed.
std::optional<std::vector<EncodedRange>> normalised(std::vector<EncodedRange> ranges) {
  for (const EncodedRange& r : ranges) {
    if (r.end_exclusive <= r.start) return std::nullopt;
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const EncodedRange& a, const EncodedRange& b) { return a.start < b.start; });
  std::vector<EncodedRange> out;
  for (const EncodedRange& r : ranges) {
    if (!out.empty() && r.start < out.back().end_exclusive) {
      out.back().end_exclusive = std::max(out.back().end_exclusive, r.end_exclusive);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

std::optional<TransferTotal> transfer_progress_total_bytes(const TransferProgressPayload& progress) noexcept {
  if (const auto* snapshot = std::get_if<SnapshotProgress>(&progress)) return TransferTotal{true, snapshot->total_bytes};
  const auto* hydration = std::get_if<HydrationProgress>(&progress);
  if (hydration == nullptr) return TransferTotal{};
  std::uint64_t sum = 0;
  for (const EncodedRange& r : hydration->requested_ranges) {
    const std::uint64_t length = r.end_exclusive > r.start ? r.end_exclusive - r.start : 0;
    if (length > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
    sum += length;
  }
  return TransferTotal{true, sum};
}

bool is_large_upload_payload(const OperationPayload& payload, OperationIntent intent) noexcept {
  if (intent != OperationIntent::upload_content) return false;
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&payload)) {
    return !is_single_request_upload(*upload);
  }
  if (const auto* progress = std::get_if<TransferProgressPayload>(&payload)) {
    const auto* snapshot = std::get_if<SnapshotProgress>(progress);
    return snapshot != nullptr && snapshot->total_bytes >= snapshot_multipart_threshold;
  }
  return false;
}

std::optional<bool> segment_fits_transfer_progress(const TransferProgressPayload& progress, OperationIntent intent,
                                                   std::int64_t ordinal, std::optional<SegmentRange> range,
                                                   std::int64_t logical_bytes) {
  if (const auto* hydration = std::get_if<HydrationProgress>(&progress)) {
    if (intent != OperationIntent::hydrate_range) return false;
    auto ranges = normalised(hydration->requested_ranges);
    if (!ranges) return std::nullopt;
    if (ordinal < 0 || static_cast<std::uint64_t>(ordinal) >= ranges->size() || !range || range->start < 0 ||
        range->end_exclusive < 0 || logical_bytes < 0) {
      return false;
    }
    const EncodedRange& r = (*ranges)[static_cast<std::size_t>(ordinal)];
    return static_cast<std::uint64_t>(range->start) == r.start &&
           static_cast<std::uint64_t>(range->end_exclusive) == r.end_exclusive &&
           static_cast<std::uint64_t>(logical_bytes) <= r.end_exclusive - r.start;
  }
  if (const auto* snapshot = std::get_if<SnapshotProgress>(&progress)) {
    if (intent == OperationIntent::refresh_resident_content) {
      return is_single_segment(snapshot->total_bytes, ordinal, range, logical_bytes);
    }
    if (intent != OperationIntent::upload_content) return false;
    if (snapshot->total_bytes < snapshot_multipart_threshold) {
      return is_single_segment(snapshot->total_bytes, ordinal, range, logical_bytes);
    }
    return ordinal >= 0 && static_cast<std::uint64_t>(ordinal) < max_snapshot_parts &&
           is_part(snapshot->total_bytes, default_upload_segment_bytes, ordinal, range, logical_bytes);
  }
  // Unknown total.
  if (intent != OperationIntent::hydrate_range && intent != OperationIntent::refresh_resident_content &&
      intent != OperationIntent::upload_content) {
    return false;
  }
  return ordinal == 0 && !range;
}

bool segment_fits_payload(const OperationPayload& payload, OperationIntent intent, std::int64_t ordinal,
                          std::optional<SegmentRange> range, std::int64_t logical_bytes) {
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&payload)) {
    if (intent != OperationIntent::upload_content) return false;
    if (is_single_request_upload(*upload)) return is_single_segment(upload->snapshot_size, ordinal, range, logical_bytes);
    if (ordinal < 0 || !range || range->start < 0 || range->end_exclusive < 0 || logical_bytes < 0) return false;
    const auto bounds = upload_segment_bounds(*upload, static_cast<std::uint64_t>(ordinal));
    return bounds && static_cast<std::uint64_t>(range->start) == bounds->start &&
           static_cast<std::uint64_t>(range->end_exclusive) == bounds->end_exclusive &&
           static_cast<std::uint64_t>(logical_bytes) == bounds->end_exclusive - bounds->start;
  }
  if (const auto* progress = std::get_if<TransferProgressPayload>(&payload)) {
    return segment_fits_transfer_progress(*progress, intent, ordinal, range, logical_bytes).value_or(false);
  }
  return false;
}

}  // namespace velmora::core
