#include "model/operation/transfer_segment_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

OperationPayload upload_of(std::uint64_t size, bool above_500_mib = false) {
  UploadContentPayloadV1 u;
  u.snapshot_size = size;
  if (above_500_mib) u.upload_mode_policy = UploadModePolicy::above_500_mib;
  return OperationPayload{u};
}

OperationPayload progress_of(TransferProgressPayload p) { return OperationPayload{std::move(p)}; }

TEST(TransferSegmentFit, each_transfer_fits_only_its_own_segments) {
  constexpr std::int64_t part = 8'388'608;
  const auto up = OperationIntent::upload_content;
  const auto hydrate = OperationIntent::hydrate_range;
  const auto refresh = OperationIntent::refresh_resident_content;
  const OperationPayload two_ranges =
      progress_of(TransferProgressPayload{HydrationProgress{{{150, 300}, {0, 150}}}});
  struct Case {
    const char* name;
    OperationPayload payload;
    OperationIntent intent;
    std::int64_t ordinal;
    std::optional<SegmentRange> range;
    std::int64_t bytes;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"largest single request", upload_of(33'554'431), up, 0, std::nullopt, 33'554'431, true},
      {"largest single request in parts", upload_of(33'554'431), up, 0, SegmentRange{0, part}, part, false},
      {"one byte more is in parts", upload_of(33'554'432), up, 0, SegmentRange{0, part}, part, true},
      {"its fifth part is one byte", upload_of(33'554'433), up, 4, SegmentRange{4 * part, 4 * part + 1}, 1, true},
      {"its fifth part reported whole", upload_of(33'554'433), up, 4, SegmentRange{4 * part, 5 * part}, part, false},
      {"no sixth part", upload_of(33'554'433), up, 5, SegmentRange{5 * part, 5 * part + 1}, 1, false},
      {"500 MiB in one request with the policy", upload_of(524'288'000, true), up, 0, std::nullopt, 524'288'000,
       true},
      {"one byte more in parts with the policy", upload_of(524'288'001, true), up, 0, SegmentRange{0, part}, part,
       true},
      {"an empty file", upload_of(0), up, 0, std::nullopt, 0, true},
      {"an upload under another intent", upload_of(10), hydrate, 0, std::nullopt, 10, false},
      {"a requested range, sorted first", two_ranges, hydrate, 0, SegmentRange{0, 150}, 150, true},
      {"a requested range, partly written", two_ranges, hydrate, 1, SegmentRange{150, 300}, 20, true},
      {"a range nobody asked for", two_ranges, hydrate, 2, SegmentRange{300, 400}, 100, false},
      {"overlapping ranges merge",
       progress_of(TransferProgressPayload{HydrationProgress{{{0, 200}, {100, 300}}}}), hydrate, 0,
       SegmentRange{0, 300}, 300, true},
      {"an empty requested range fits nothing",
       progress_of(TransferProgressPayload{HydrationProgress{{{5, 5}}}}), hydrate, 0, SegmentRange{5, 5}, 0, false},
      {"a refreshed snapshot",
       progress_of(TransferProgressPayload{SnapshotProgress{100}}), refresh, 0, std::nullopt, 100, true},
      {"a large snapshot upload in parts",
       progress_of(TransferProgressPayload{SnapshotProgress{40'000'000}}), up, 1, SegmentRange{part, 2 * part},
       part, true},
      {"an unknown total",
       progress_of(TransferProgressPayload{UnknownTotalProgress{}}), up, 0, std::nullopt, 12345, true},
      {"anything else", OperationPayload{}, up, 0, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_fits_payload(c.payload, c.intent, c.ordinal, c.range, c.bytes), c.fits);
  }
  EXPECT_TRUE(is_large_upload_payload(upload_of(33'554'432), up));
  EXPECT_FALSE(is_large_upload_payload(upload_of(33'554'432, true), up));
  EXPECT_FALSE(is_large_upload_payload(upload_of(33'554'432), hydrate));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
