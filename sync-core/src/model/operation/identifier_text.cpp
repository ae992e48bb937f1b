#include "model/operation/identifier_text.h"

#include <charconv>
#include <limits>
#include <span>

namespace velmora::core {

namespace {

// Lower-case only: an upper-case digit makes a different text for the same
// identity, and texts are compared as they are.
int lower_hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes exactly `out.size() * 2` lower-case hex digits.
bool decode_lower_hex(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool is_token_character(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

std::expected<void, TokenRefusal> check_token(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(TokenRefusal::empty);
  if (text.size() > max_token_bytes) return std::unexpected(TokenRefusal::too_long);
  for (char c : text) {
    if (!is_token_character(c)) return std::unexpected(TokenRefusal::invalid_character);
  }
  return {};
}

template <std::size_t N>
bool matches_lower_hex(const std::array<std::uint8_t, N>& digest, std::string_view text) noexcept {
  std::array<std::uint8_t, N> decoded{};
  return decode_lower_hex(text, decoded) && decoded == digest;
}

}  // namespace

std::optional<Id128WithCounter> Id128WithCounter::make(const Id128Bytes& bytes, std::uint32_t counter) noexcept {
  if (counter == 0) return std::nullopt;
  return Id128WithCounter(bytes, counter);
}

std::string identity_hex_text(const HexIdentity& id) {
  if (const auto* a = std::get_if<Id128>(&id)) return hex_lower(a->bytes);
  if (const auto* b = std::get_if<Id256>(&id)) return hex_lower(b->bytes);
  const auto& c = std::get<Id128WithCounter>(id);
  return hex_lower(c.bytes()) + "-" + std::to_string(c.counter());
}

std::optional<HexIdentity> parse_hex_id_with_counter(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view hex = text.substr(0, dash);
    const std::string_view counter = text.substr(dash + 1);
    if (counter.empty() || counter.front() == '0') return std::nullopt;
    for (char c : counter) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), n);
    if (ec != std::errc{} || end != counter.data() + counter.size()) return std::nullopt;  // beyond 2^32 - 1
    Id128Bytes bytes{};
    if (!decode_lower_hex(hex, bytes)) return std::nullopt;
    auto id = Id128WithCounter::make(bytes, n);
    if (!id) return std::nullopt;
    return HexIdentity(*id);
  }
  if (text.size() == 32) {
    Id128 id;
    if (!decode_lower_hex(text, id.bytes)) return std::nullopt;
    return HexIdentity(id);
  }
  if (text.size() == 64) {
    Id256 id;
    if (!decode_lower_hex(text, id.bytes)) return std::nullopt;
    return HexIdentity(id);
  }
  return std::nullopt;
}

std::string_view word(TokenRefusal refusal) noexcept {
  switch (refusal) {
    case TokenRefusal::empty: return "empty";
    case TokenRefusal::too_long: return "too_long";
    case TokenRefusal::invalid_character: return "invalid_character";
    case TokenRefusal::dot_segment: return "dot_segment";
  }
  return "invalid_character";
}

std::expected<std::string, TokenRefusal> validate_mutation_id(std::string_view text) {
  if (auto ok = check_token(text); !ok) return std::unexpected(ok.error());
  return std::string(text);
}

std::expected<std::string, TokenRefusal> validate_label_token(std::string_view text) {
  if (auto ok = check_token(text); !ok) return std::unexpected(ok.error());
  // A label may end up as a path component; these two would name a folder or its parent.
  if (text == "." || text == "..") return std::unexpected(TokenRefusal::dot_segment);
  return std::string(text);
}

std::expected<std::string, TokenRefusal> validate_change_scope_id(std::string_view text) {
  if (text.empty()) return std::unexpected(TokenRefusal::empty);
  if (text.size() > max_change_scope_id_bytes) return std::unexpected(TokenRefusal::too_long);
  return std::string(text);
}

bool parse_lower_hex_digest(const Digest16& digest, std::string_view text) noexcept {
  return matches_lower_hex(digest, text);
}

bool parse_lower_hex_digest(const Digest32& digest, std::string_view text) noexcept {
  return matches_lower_hex(digest, text);
}

bool AllowList::allows(std::string_view text, std::uint64_t number) const {
  if (allow_all) return true;
  return entries.contains(std::pair<std::string, std::uint64_t>(std::string(text), number));
}

}  // namespace velmora::core
