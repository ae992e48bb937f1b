#include "model/operation/task_payload_bodies.h"

#include <algorithm>
#include <string>

#include "model/operation/local_mutation_plan.h"

namespace velmora::core {

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<TransferProgressPayload>;
template struct json::ShapeCodec<PlaceholderMaterializationPayload>;
template struct json::ShapeCodec<HydrationProgress>;
template struct json::ShapeCodec<SnapshotProgress>;

}  // namespace velmora::core

namespace velmora::core::json {

Result<HydrationProgress> Codec<HydrationProgress>::read(const Value& v) {
  auto progress = ShapeCodec<HydrationProgress>::read(v);
  if (!progress) return std::unexpected(std::move(progress.error()));
  const bool ordered = std::ranges::all_of(progress->requested_ranges,
                                           [](const EncodedRange& r) { return r.start < r.end_exclusive; });
  if (!ordered) return std::unexpected(custom_error(std::string(invalid_plan_message), v.end()));
  return progress;
}

void Codec<HydrationProgress>::write(Writer& w, const HydrationProgress& p) { ShapeCodec<HydrationProgress>::write(w, p); }

}  // namespace velmora::core::json
