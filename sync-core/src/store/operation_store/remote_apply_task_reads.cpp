#include "store/operation_store/remote_apply_task_reads.h"

#include <array>

namespace velmora::core {

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto hi = hex_digit(text[2 * i]);
    auto lo = hex_digit(text[2 * i + 1]);
    if (!hi || !lo) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((*hi << 4) | *lo);
  }
  return out;
}

}  // namespace

std::optional<ContentFingerprint> parse_content_hash_hex(std::string_view text) {
  if (text.size() == 32) {
    if (auto d = decode_hex<16>(text)) return ContentFingerprint::md5(*d);
  } else if (text.size() == 64) {
    if (auto d = decode_hex<32>(text)) return ContentFingerprint::sha256(*d);
  }
  return std::nullopt;
}

}  // namespace velmora::core
