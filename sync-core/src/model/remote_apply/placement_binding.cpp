#include "model/remote_apply/placement_binding.h"

#include <utility>

namespace velmora::core {

json::Result<SerializedPlacement> read_task_placement(const json::Value& v) {
  auto stored = json::from_value<SerializedPlacement>(v);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto rebuilt = rebuild_stored_placement(*stored);
  if (!rebuilt) return std::unexpected(json::custom_error("placement value is unsafe", json::error_position(v)));
  return std::move(*rebuilt);
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<ExistingLocalBinding>;

}  // namespace velmora::core

namespace velmora::core::json {

Result<PlaceholderPlacementBinding> Codec<PlaceholderPlacementBinding>::read(const Value& v) {
  if (auto plain = read_task_placement(v)) return PlaceholderPlacementBinding{std::move(*plain)};
  if (auto existing = from_value<ExistingLocalBinding>(v)) return PlaceholderPlacementBinding{std::move(*existing)};
  return std::unexpected(no_matching_variant("PlaceholderPlacementBinding", v.end()));
}

void Codec<PlaceholderPlacementBinding>::write(Writer& w, const PlaceholderPlacementBinding& value) {
  if (const auto* plain = std::get_if<SerializedPlacement>(&value)) {
    Codec<SerializedPlacement>::write(w, *plain);
  } else {
    Codec<ExistingLocalBinding>::write(w, std::get<ExistingLocalBinding>(value));
  }
}

}  // namespace velmora::core::json
