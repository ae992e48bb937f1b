#include "operation/task_payload_bodies.h"

namespace velmora::core {

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<TransferProgressPayload>;
template struct json::ShapeCodec<PlaceholderMaterializationPayload>;
template struct json::ShapeCodec<HydrationProgress>;
template struct json::ShapeCodec<SnapshotProgress>;

}  // namespace velmora::core
