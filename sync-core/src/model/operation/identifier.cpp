#include "model/operation/identifier.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velmora::core {

bool is_blank(std::string_view text) noexcept {
  // The decoder counts in 32 bits. Only the first 2 GiB are looked at; every
  // caller refuses a text that long by its length anyway.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

bool is_bounded_identifier(std::string_view text) noexcept {
  return text.size() <= max_identifier_bytes && !is_blank(text);
}

std::string_view word(IdentifierRefusal refusal) noexcept {
  switch (refusal) {
    case IdentifierRefusal::blank: return "blank";
    case IdentifierRefusal::too_long: return "too_long";
  }
  return "unknown";
}

std::expected<BoundedIdentifier, IdentifierRefusal> new_bounded_identifier(std::string text) {
  if (is_blank(text)) return std::unexpected(IdentifierRefusal::blank);
  if (text.size() > max_identifier_bytes) return std::unexpected(IdentifierRefusal::too_long);
  return BoundedIdentifier(std::move(text));
}

}  // namespace velmora::core
