#pragma once

// Where an item lives under the sync root: its name components from the root
// down, and the collision key that decides whether two names clash. Every
// component that enters a placement has passed `validate_name_component`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/shape.h"

namespace velmora::core {

// Whose name rules a placement was built under.
enum class PlacementPlatform : std::uint8_t { windows, mac_os };
std::string_view word(PlacementPlatform platform) noexcept;  // "Windows", "MacOs"

// The refusal of the item-model record constructors.
enum class ModelRefusal : std::uint8_t { invalid_value, invalid_state, missing_part };
std::string_view word(ModelRefusal refusal) noexcept;  // "invalid_value", "invalid_state", "missing_part"

// `relative_path` and `collision_key` hold the same number of components
// joined by "/" (the empty text for the sync root itself); component i of the
// key is the fold of component i of the path.
struct SerializedPlacement {
  PlacementPlatform platform = PlacementPlatform::windows;
  std::string relative_path;
  std::string collision_key;

  bool is_root() const noexcept { return relative_path.empty(); }

  friend bool operator==(const SerializedPlacement&, const SerializedPlacement&) = default;
};

// True when the name is NOT acceptable as one component on the platform.
// Text that is not well-formed UTF-8 is never acceptable.
bool validate_name_component(PlacementPlatform platform, std::string_view name);

// The collision form of one component: Form C, the full Unicode lower-case
// mapping (final sigma included), Form C again. Nothing else is folded.
std::string fold_name_component(std::string_view component);

// Number of UTF-16 code units the UTF-8 text takes, or nothing when it is not
// well-formed UTF-8. Platform name limits count these units, not bytes.
std::optional<std::size_t> utf16_length(std::string_view utf8);

// Unchecked: the caller guarantees every component passed
// `validate_name_component` for the same platform. No components give the
// root placement.
SerializedPlacement placement_from_components(PlacementPlatform platform, std::span<const std::string> components);
SerializedPlacement placement_from_components(PlacementPlatform platform,
                                              std::span<const std::string_view> components);

// The sequence constructors: nothing at the first invalid component, and
// nothing when the source yields no component at all (never the root).
std::optional<SerializedPlacement> placement_from_single_component(PlacementPlatform platform, std::string_view name);
std::optional<SerializedPlacement> placement_from_optional_component(PlacementPlatform platform,
                                                                     std::optional<std::string_view> name);
std::optional<SerializedPlacement> placement_from_component_list(PlacementPlatform platform,
                                                                 std::span<const std::string> components);
std::optional<SerializedPlacement> placement_from_component_lists(PlacementPlatform platform,
                                                                  std::optional<std::span<const std::string>> first,
                                                                  std::optional<std::span<const std::string>> second);
// Split at every "/"; empty pieces are kept and fail the name check.
std::optional<SerializedPlacement> placement_from_split_path(PlacementPlatform platform, std::string_view path);
// Split at every "/" and every "\".
std::optional<SerializedPlacement> placement_from_native_path(PlacementPlatform platform, std::string_view path);
// The parent path split at every "/", then the name.
std::optional<SerializedPlacement> placement_join_component(PlacementPlatform platform, std::string_view parent_path,
                                                            std::string_view name);

// A placement read back from stored text, rebuilt from its relative path
// (the empty path is the root) with every component checked and folded
// again. Nothing when a component fails or the rebuilt collision key is not
// byte for byte the stored one: stored texts are not trusted as they are.
std::optional<SerializedPlacement> rebuild_stored_placement(const SerializedPlacement& stored);

// "/" is the root; "/a/b" lies below it. No trailing or doubled "/".
std::optional<SerializedPlacement> parse_rooted_placement(PlacementPlatform platform, std::string_view text);

// The named child of the parent, with every component checked again; nothing
// when the parent was built for another platform.
std::optional<SerializedPlacement> child_placement(PlacementPlatform platform, const SerializedPlacement& parent,
                                                   std::string_view name);

enum class SyncRootPathRefusal : std::uint8_t { invalid_path };
std::string_view word(SyncRootPathRefusal refusal) noexcept;  // "invalid_path"

// The components of an absolute Windows path chosen as a sync root, the drive
// ("C:") first. The pieces view the given text.
std::expected<std::vector<std::string_view>, SyncRootPathRefusal> split_sync_root_path(std::string_view path);

// A first text and an optional second one; each is non-blank after trimming
// white space and at most 1024 bytes, and the second differs from the first.
class DistinctTextPair {
 public:
  const std::string& first() const noexcept { return first_; }
  const std::optional<std::string>& second() const noexcept { return second_; }

  friend bool operator==(const DistinctTextPair&, const DistinctTextPair&) = default;

 private:
  explicit DistinctTextPair(std::string first) : first_(std::move(first)) {}
  friend std::expected<DistinctTextPair, ModelRefusal> distinct_text_pair_new(std::string text);
  friend std::expected<DistinctTextPair, ModelRefusal> distinct_text_pair_with_second(DistinctTextPair pair,
                                                                                     std::string text);
  std::string first_;
  std::optional<std::string> second_;
};

std::expected<DistinctTextPair, ModelRefusal> distinct_text_pair_new(std::string text);
std::expected<DistinctTextPair, ModelRefusal> distinct_text_pair_with_second(DistinctTextPair pair, std::string text);

// Stored forms of placements.
constexpr auto json_shape(std::type_identity<PlacementPlatform>) {
  return json::unit_enum<PlacementPlatform>("PlacementPlatform", "Windows", "MacOs");
}

// Keys other than the three are skipped rather than refused.
constexpr auto json_shape(std::type_identity<SerializedPlacement>) {
  using P = SerializedPlacement;
  return json::record<P>("SerializedPlacement",                            //
                         json::field<&P::platform>("platform"),            //
                         json::field<&P::relative_path>("relative_path"),  //
                         json::field<&P::collision_key>("collision_key"))
      .object_only();
}
extern template struct json::ShapeCodec<SerializedPlacement>;

}  // namespace velmora::core
