#include "store/operation_store/stored_payload_envelopes.h"

#include "model/json/codec.h"

namespace velmora::core {

// The envelope codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<StoredOperationPayloadEnvelope>;
template struct json::ShapeCodec<StoredPayloadEnvelope>;
template struct json::ShapeCodec<StoredConflictPayloadEnvelope>;
template struct json::ShapeCodec<PayloadEnvelope>;
template struct json::ShapeCodec<SourceEnvelope>;
template struct json::ShapeCodec<TaskEnvelope>;

namespace {

template <class Envelope>
json::Result<OperationPayload> payload_of(std::string_view text) {
  auto envelope = json::read<Envelope>(text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->payload);
}

}  // namespace

json::Result<OperationPayload> read_payload_envelope_json(std::string_view text, PayloadEnvelopeName name) {
  switch (name) {
    case PayloadEnvelopeName::stored_operation_payload_envelope:
      return payload_of<StoredOperationPayloadEnvelope>(text);
    case PayloadEnvelopeName::stored_payload_envelope: return payload_of<StoredPayloadEnvelope>(text);
    case PayloadEnvelopeName::envelope: return payload_of<PayloadEnvelope>(text);
  }
  return payload_of<StoredOperationPayloadEnvelope>(text);
}

json::Result<StoredOperationPayloadDocument> read_stored_payload_json(std::string_view text) {
  return json::read<StoredOperationPayloadDocument>(text);
}

}  // namespace velmora::core
