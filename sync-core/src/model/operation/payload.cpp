#include "model/operation/payload.h"

namespace velmora::core {

namespace {

// The reader's vocabulary and the variant words the store compares must not drift apart.
constexpr bool variant_names_agree() {
  const auto names = json::shape_of<OperationPayload>.variant_names();
  if (names.size() != operation_payload_variant_names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != operation_payload_variant_names[i]) return false;
  }
  return true;
}
static_assert(variant_names_agree());

}  // namespace

void write_operation_payload(const OperationPayload& payload, json::Writer& w) { json::write(w, payload); }

std::string write_operation_payload(const OperationPayload& payload) { return json::write(payload); }

json::Result<OperationPayload> read_operation_payload_json(std::string_view text) {
  return json::read<OperationPayload>(text);
}

json::Result<OperationPayload> decode_operation_payload(const json::Value& value) {
  return json::from_value<OperationPayload>(value);
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<OperationPayload>;

}  // namespace velmora::core
