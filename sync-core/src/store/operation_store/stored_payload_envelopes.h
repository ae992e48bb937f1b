#pragma once

// Readers of the `payload` column of `operation_tasks` that take only what
// their callers need. The one-member envelopes read the operation payload of
// any stored task document and skip every other member; the three-member
// envelopes read only a document that has exactly "payload", "guards" and
// "execution_binding". Each names itself "struct <name>" in its failures, and
// those texts are what callers and logs see, so the names are part of the
// contract.
//
// Both forms also read the array form (the members in declaration order).
// One array element too many is refused as trailing characters, and a bare
// variant name is never an operation payload: every payload variant carries a
// body.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/json/shape.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "model/operation/vocabulary.h"
#include "model/remote_apply/vocabulary.h"

namespace velmora::core {

struct StoredOperationPayloadEnvelope {
  OperationPayload payload;
};

constexpr auto json_shape(std::type_identity<StoredOperationPayloadEnvelope>) {
  using T = StoredOperationPayloadEnvelope;
  return json::record<T>("StoredOperationPayloadEnvelope", json::field<&T::payload>("payload"));
}
extern template struct json::ShapeCodec<StoredOperationPayloadEnvelope>;

struct StoredPayloadEnvelope {
  OperationPayload payload;
};

constexpr auto json_shape(std::type_identity<StoredPayloadEnvelope>) {
  using T = StoredPayloadEnvelope;
  return json::record<T>("StoredPayloadEnvelope", json::field<&T::payload>("payload"));
}
extern template struct json::ShapeCodec<StoredPayloadEnvelope>;

struct StoredConflictPayloadEnvelope {
  OperationPayload payload;
};

constexpr auto json_shape(std::type_identity<StoredConflictPayloadEnvelope>) {
  using T = StoredConflictPayloadEnvelope;
  return json::record<T>("StoredConflictPayloadEnvelope", json::field<&T::payload>("payload"));
}
extern template struct json::ShapeCodec<StoredConflictPayloadEnvelope>;

// The one-member envelope that names itself plain "Envelope".
struct PayloadEnvelope {
  OperationPayload payload;
};

constexpr auto json_shape(std::type_identity<PayloadEnvelope>) {
  using T = PayloadEnvelope;
  return json::record<T>("Envelope", json::field<&T::payload>("payload"));
}
extern template struct json::ShapeCodec<PayloadEnvelope>;

// The source plan of an upload: all three members, nothing else, and unlike
// the stored document's own reader an absent execution binding is refused.
struct SourceEnvelope {
  OperationPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  OperationDurability execution_binding = OperationDurability::durable;
};

constexpr auto json_shape(std::type_identity<SourceEnvelope>) {
  using T = SourceEnvelope;
  return json::record<T>("SourceEnvelope", json::field<&T::payload>("payload"), json::field<&T::guards>("guards"),
                         json::field<&T::execution_binding>("execution_binding"))
      .strict();
}
extern template struct json::ShapeCodec<SourceEnvelope>;

// The three-member envelope that names itself plain "Envelope".
struct TaskEnvelope {
  OperationPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  OperationDurability execution_binding = OperationDurability::durable;
};

constexpr auto json_shape(std::type_identity<TaskEnvelope>) {
  using T = TaskEnvelope;
  return json::record<T>("Envelope", json::field<&T::payload>("payload"), json::field<&T::guards>("guards"),
                         json::field<&T::execution_binding>("execution_binding"))
      .strict();
}
extern template struct json::ShapeCodec<TaskEnvelope>;

// The record name a one-member envelope read reports itself under; nothing
// else differs between them.
enum class PayloadEnvelopeName : std::uint8_t { stored_operation_payload_envelope, stored_payload_envelope, envelope };

// The operation payload of a stored task document, every other member passed
// over unread.
json::Result<OperationPayload> read_payload_envelope_json(std::string_view text, PayloadEnvelopeName name);

// The whole stored task document; an absent execution binding reads as
// durable.
json::Result<StoredOperationPayloadDocument> read_stored_payload_json(std::string_view text);

}  // namespace velmora::core
