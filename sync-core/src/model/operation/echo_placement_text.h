#pragma once

// Readings of a stored echo placement text (version, stable parent,
// component, collision key) that the store compares, and the byte-array text
// the open-time checks compare stored identities with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/placement_text.h"

namespace velmora::core {

// The texts of a placement that passes `validate_placement_json`.
struct EchoPlacementTexts {
  std::string parent_kind;
  std::string parent_platform_key;
  std::string component;
  std::string collision_key;
};
std::optional<EchoPlacementTexts> read_echo_placement_texts(std::string_view text);

// Whether both texts name the same stable parent (kind, key and creation
// time); nothing when either is not a valid placement.
std::optional<bool> placements_share_stable_parent(std::string_view a, std::string_view b);

struct CheckedEchoPlacement {
  std::string parent_kind;
  std::string parent_platform_key;
  std::uint64_t parent_creation_100ns = 0;
  std::string component;
  std::string collision_component;  // the last component of the collision key: the folded component

  friend bool operator==(const CheckedEchoPlacement&, const CheckedEchoPlacement&) = default;
};

// Nothing unless the placement is valid, its collision key is the folded form
// of a path under the Windows name rules ending in the folded component, and
// its parent's creation time is a non-negative integer.
std::optional<CheckedEchoPlacement> parse_checked_echo_placement(std::string_view text);

// The stored text of a placement, compact with its keys in byte order (the
// form the store writes and compares byte for byte). Unchecked: the caller
// passes a valid component and collision key.
struct EchoPlacementParts {
  std::string_view parent_kind;
  std::string_view parent_platform_key;  // lower-case hex
  std::uint64_t parent_creation_100ns = 0;
  std::string_view component;
  std::string_view collision_key;
};
std::string write_echo_placement_text(const EchoPlacementParts& parts);

// "[1,2,255]": the bytes as unsigned decimals, commas without blanks.
std::string encode_byte_array_json(std::span<const std::uint8_t> bytes);

}  // namespace velmora::core
