#include "model/item_state/platform_key_hex.h"

#include <array>
#include <cstdint>

namespace velmora::core {
namespace {

int lower_hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<PlatformKey> parse_platform_key_hex(std::string_view text) {
  std::array<std::uint8_t, 32> bytes{};
  if (text.size() != bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = lower_hex_digit(text[2 * i]);
    const int low = lower_hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (!is_valid_platform_key(bytes)) return std::nullopt;
  return PlatformKey(bytes);
}

}  // namespace velmora::core
