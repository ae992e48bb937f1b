#include "store/db/store_compare.h"

#include <algorithm>
#include <cstddef>

namespace velmora::core {

namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_md5_hex(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool fingerprints_equal(std::optional<std::string_view> a, std::optional<std::string_view> b) noexcept {
  if (!a || !b) return !a && !b;
  if (is_md5_hex(*a) && is_md5_hex(*b)) {
    return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                      [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
  }
  return *a == *b;
}

}  // namespace velmora::core
