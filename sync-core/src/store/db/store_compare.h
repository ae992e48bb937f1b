#pragma once

// Comparisons the store families share when they decide whether two records
// describe the same thing.

#include <optional>
#include <string_view>

namespace velmora::core {

// Two absent fingerprints are equal, one absent and one present are not. Two
// 32-digit hexadecimal fingerprints (MD5 written out) compare without regard
// to letter case, since writers differ in the case they use; any other pair
// must match byte for byte.
bool fingerprints_equal(std::optional<std::string_view> a, std::optional<std::string_view> b) noexcept;

}  // namespace velmora::core
