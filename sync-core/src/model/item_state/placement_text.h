#pragma once

// The stored form of an echo placement: the JSON document the store keeps in
// its placement columns.

#include <cstddef>
#include <string_view>

namespace velmora::core {

inline constexpr std::size_t min_placement_text_bytes = 2;
inline constexpr std::size_t max_placement_text_bytes = 65536;

// True for a 2 to 65536-byte JSON object holding exactly "version" 1, a
// "stable_parent" object of exactly "kind" ("root_anchor" or
// "platform_directory"), "platform_key" (64 characters) and
// "creation_100ns" (an integer, 0 or more), a text "component" (1 to 1024
// bytes, no slash or backslash) and a text "collision_key" (1 to 1024
// bytes): the rules the schema checks when the text is written.
bool validate_placement_json(std::string_view text);

}  // namespace velmora::core
