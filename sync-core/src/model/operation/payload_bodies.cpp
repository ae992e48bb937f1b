#include "model/operation/payload_bodies.h"

namespace velmora::core {

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<UploadSnapshotProvenance>;
template struct json::ShapeCodec<ConflictOperationPayload>;
template struct json::ShapeCodec<MutationEchoHandoffV1>;
template struct json::ShapeCodec<LocalConflictResolutionV1>;
template struct json::ShapeCodec<NamespaceContentFollowupV1>;
template struct json::ShapeCodec<UploadContentPayloadV1>;

}  // namespace velmora::core
