#include "operation/vocabulary.h"

namespace velmora::core {

std::string_view word(OperationPayloadVariant v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < operation_payload_variant_names.size() ? operation_payload_variant_names[i] : "unknown";
}

}  // namespace velmora::core

namespace velmora::core::json {

Result<RawOperationPayload> Codec<RawOperationPayload>::read(const Value& v) {
  auto tag = read_external_tag(v, "OperationPayload", operation_payload_variant_names);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const auto variant = static_cast<OperationPayloadVariant>(tag->index);
  if (tag->body == nullptr) {
    const std::string_view expected = variant == OperationPayloadVariant::placeholder_materialization
                                          ? "struct variant OperationPayload::PlaceholderMaterialization"
                                          : "newtype variant";
    return std::unexpected(invalid_type("unit variant", expected, v.end()));
  }
  return RawOperationPayload{variant, *tag->body};
}

void Codec<RawOperationPayload>::write(Writer& w, const RawOperationPayload& p) {
  w.begin_object();
  w.key(word(p.variant));
  w.value(p.body);
  w.end_object();
}

}  // namespace velmora::core::json
