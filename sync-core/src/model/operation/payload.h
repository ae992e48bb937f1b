#pragma once

// An operation's payload: what its executor needs beyond the definition's
// common fields. Stored as {"Variant": body} under the member "payload" of the
// task's payload document, where the store's SQL reads members by path
// ("$.payload.LocalMutationPlanV1.draft_intent", "$.payload.Conflict.mode"),
// so the variant names and body shapes are a storage contract.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/json/shape.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/payload_bodies.h"
#include "model/operation/vocabulary.h"
#include "model/operation/task_payload_bodies.h"

namespace velmora::core {

// The Metadata payload: a planned task payload.
struct MetadataPayload {
  TaskPayload task;

  friend bool operator==(const MetadataPayload&, const MetadataPayload&) = default;
};

// Every variant carries a body, so a bare variant name never reads. The
// alternatives are in variant-number order.
struct OperationPayload
    : std::variant<MetadataPayload, EncodedPayload, PlaceholderMaterializationPayload, TransferProgressPayload,
                   UploadContentPayloadV1, MutationEchoHandoffV1, NamespaceRestorationV1, EncodedCancellation,
                   ConflictOperationPayload, LocalConflictResolutionV1> {
  using variant::variant;
  OperationPayload() : variant(std::in_place_type<MetadataPayload>) {}
  friend bool operator==(const OperationPayload&, const OperationPayload&) = default;

  OperationPayloadVariant kind() const noexcept { return static_cast<OperationPayloadVariant>(index()); }
};

constexpr auto json_shape(std::type_identity<OperationPayload>) {
  return json::tagged<OperationPayload>(
      "OperationPayload", json::newtype<&MetadataPayload::task>("Metadata"), json::newtype("LocalMutationPlanV1"),
      json::struct_variant("PlaceholderMaterialization"), json::newtype("TransferProgress"),
      json::newtype("UploadContent"), json::newtype("MutationEchoHandoffV1"), json::newtype("NamespaceRestorationV1"),
      json::newtype("DirectoryDeleteCancellationV1"), json::newtype("Conflict"),
      json::newtype("LocalConflictResolutionV1"));
}
extern template struct json::ShapeCodec<OperationPayload>;

// Compact {"Variant": body}; members present only when set are left out.
void write_operation_payload(const OperationPayload& payload, json::Writer& w);
std::string write_operation_payload(const OperationPayload& payload);

// From text, and from a value parsed already; the same rules and messages.
json::Result<OperationPayload> read_operation_payload_json(std::string_view text);
json::Result<OperationPayload> decode_operation_payload(const json::Value& value);

}  // namespace velmora::core
