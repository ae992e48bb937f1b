#include "model/operation/echo_placement_text.h"

#include <type_traits>
#include <utility>

#include "model/item_state/placement.h"
#include "model/json/codec.h"
#include "model/json/shape.h"
#include "model/json/value.h"

namespace velmora::core {

namespace {

struct StableParentText {
  std::string kind;
  std::string platform_key;
  json::Value creation_100ns;
};

constexpr auto json_shape(std::type_identity<StableParentText>) {
  using T = StableParentText;
  return json::record<T>("EchoStableParent", json::field<&T::kind>("kind"),
                         json::field<&T::platform_key>("platform_key"),
                         json::field<&T::creation_100ns>("creation_100ns"))
      .object_only();
}

struct PlacementText {
  std::uint64_t version = 0;
  StableParentText stable_parent;
  std::string component;
  std::string collision_key;
};

constexpr auto json_shape(std::type_identity<PlacementText>) {
  using T = PlacementText;
  return json::record<T>("EchoPlacement", json::field<&T::version>("version"),
                         json::field<&T::stable_parent>("stable_parent"), json::field<&T::component>("component"),
                         json::field<&T::collision_key>("collision_key"))
      .object_only();
}

// Members in byte order of their keys.
struct WrittenStableParent {
  std::uint64_t creation_100ns = 0;
  std::string kind;
  std::string platform_key;
};

constexpr auto json_shape(std::type_identity<WrittenStableParent>) {
  using T = WrittenStableParent;
  return json::record<T>("EchoStableParent", json::field<&T::creation_100ns>("creation_100ns"),
                         json::field<&T::kind>("kind"), json::field<&T::platform_key>("platform_key"));
}

struct WrittenPlacement {
  std::string collision_key;
  std::string component;
  WrittenStableParent stable_parent;
  std::uint64_t version = 1;
};

constexpr auto json_shape(std::type_identity<WrittenPlacement>) {
  using T = WrittenPlacement;
  return json::record<T>("EchoPlacement", json::field<&T::collision_key>("collision_key"),
                         json::field<&T::component>("component"), json::field<&T::stable_parent>("stable_parent"),
                         json::field<&T::version>("version"));
}

std::optional<PlacementText> read_placement(std::string_view text) {
  if (!validate_placement_json(text)) return std::nullopt;
  auto placement = json::read<PlacementText>(text);
  if (!placement || placement->version != 1) return std::nullopt;
  const std::string& kind = placement->stable_parent.kind;
  if (kind != "root_anchor" && kind != "platform_directory") return std::nullopt;
  return std::move(*placement);
}

}  // namespace

std::optional<EchoPlacementTexts> read_echo_placement_texts(std::string_view text) {
  auto placement = read_placement(text);
  if (!placement) return std::nullopt;
  return EchoPlacementTexts{std::move(placement->stable_parent.kind), std::move(placement->stable_parent.platform_key),
                            std::move(placement->component), std::move(placement->collision_key)};
}

std::optional<bool> placements_share_stable_parent(std::string_view a, std::string_view b) {
  auto first = read_placement(a);
  auto second = read_placement(b);
  if (!first || !second) return std::nullopt;
  const StableParentText& x = first->stable_parent;
  const StableParentText& y = second->stable_parent;
  const bool same_creation = x.creation_100ns.kind() == json::Kind::unsigned_integer &&
                             y.creation_100ns.kind() == json::Kind::unsigned_integer &&
                             x.creation_100ns.as_unsigned() == y.creation_100ns.as_unsigned();
  return x.kind == y.kind && x.platform_key == y.platform_key && same_creation;
}

std::optional<CheckedEchoPlacement> parse_checked_echo_placement(std::string_view text) {
  auto placement = read_placement(text);
  if (!placement) return std::nullopt;
  const auto single = placement_from_single_component(PlacementPlatform::windows, placement->component);
  const auto path = placement_from_split_path(PlacementPlatform::windows, placement->collision_key);
  if (!single || !path || path->collision_key != placement->collision_key) return std::nullopt;
  const std::string_view key = placement->collision_key;
  const auto slash = key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (last != single->collision_key) return std::nullopt;
  const json::Value& creation = placement->stable_parent.creation_100ns;
  if (creation.kind() != json::Kind::unsigned_integer) return std::nullopt;
  return CheckedEchoPlacement{std::move(placement->stable_parent.kind),
                              std::move(placement->stable_parent.platform_key), creation.as_unsigned(),
                              std::move(placement->component), std::string(last)};
}

std::string write_echo_placement_text(const EchoPlacementParts& parts) {
  WrittenPlacement p;
  p.collision_key = std::string(parts.collision_key);
  p.component = std::string(parts.component);
  p.stable_parent = WrittenStableParent{parts.parent_creation_100ns, std::string(parts.parent_kind),
                                        std::string(parts.parent_platform_key)};
  return json::write(p);
}

std::string encode_byte_array_json(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace velmora::core
