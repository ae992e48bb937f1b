#pragma once

// The bounds of a list of texts the item runtime hands to the remote service
// (a path's components, say): 1 to 256 entries, each at most 1024 bytes, and
// at most 262400 bytes counting one separator per entry.

#include <cstddef>
#include <span>
#include <string>

namespace velmora::core {

constexpr bool validate_text_list_bounds(std::span<const std::string> texts) noexcept {
  if (texts.empty() || texts.size() > 256) return false;
  std::size_t total = 0;
  for (const std::string& t : texts) {
    if (t.size() > 1024) return false;
    total += t.size() + 1;
  }
  return total <= 262400;
}

}  // namespace velmora::core
