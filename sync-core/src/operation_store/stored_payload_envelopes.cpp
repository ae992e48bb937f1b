#include "operation_store/stored_payload_envelopes.h"

#include "json/codec.h"

namespace velmora::core {

// The envelope codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<StoredOperationPayloadEnvelope>;
template struct json::ShapeCodec<StoredPayloadEnvelope>;
template struct json::ShapeCodec<StoredConflictPayloadEnvelope>;
template struct json::ShapeCodec<PayloadEnvelope>;
template struct json::ShapeCodec<SourceEnvelope>;
template struct json::ShapeCodec<TaskEnvelope>;

}  // namespace velmora::core
