#pragma once

// Which committed transfer segments a task's transfer can produce: the
// segment rule of uploads (one request up to a size limit, fixed-size parts
// above it) and the rules of the downloads and snapshot transfers that carry
// a transfer progress payload. Pure.

#include <cstdint>
#include <optional>

#include "model/operation/payload.h"
#include "model/operation/vocabulary.h"

namespace velmora::core {

// The byte range a segment row names; both ends are read from the row.
struct SegmentRange {
  std::int64_t start = 0;
  std::int64_t end_exclusive = 0;
};

// Uploads above the single-request limit (and snapshot progress of 32 MiB or
// more) may hold any number of parts; other transfers are bounded.
bool is_large_upload_payload(const OperationPayload& payload, OperationIntent intent) noexcept;

// None when the progress payload's own ranges are invalid (empty or reversed).
std::optional<bool> segment_fits_transfer_progress(const TransferProgressPayload& progress, OperationIntent intent,
                                                   std::int64_t ordinal, std::optional<SegmentRange> range,
                                                   std::int64_t logical_bytes);

// The total size a transfer progress payload announces: the sum of the
// requested ranges (a reversed range counts nothing), the snapshot's total,
// or unknown. None when the ranges' sum overflows.
struct TransferTotal {
  bool known = false;
  std::uint64_t bytes = 0;
};
std::optional<TransferTotal> transfer_progress_total_bytes(const TransferProgressPayload& progress) noexcept;

// Whether the segment is one the payload's transfer can produce; a progress
// payload with invalid ranges fits nothing.
bool segment_fits_payload(const OperationPayload& payload, OperationIntent intent, std::int64_t ordinal,
                          std::optional<SegmentRange> range, std::int64_t logical_bytes);

}  // namespace velmora::core
