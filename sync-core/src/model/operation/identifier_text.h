#pragma once

// The text forms of identifiers that the store and the engine exchange:
// hexadecimal identities (with and without a counter), the token rules of
// mutation ids and label tokens, the bound on scope ids of remote changes,
// the check of a hexadecimal digest text, and a small allow-list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/digest.h"

namespace velmora::core {

// ---- hexadecimal identities ----

using Id128Bytes = std::array<std::uint8_t, 16>;
using Id256Bytes = std::array<std::uint8_t, 32>;

struct Id128 {
  Id128Bytes bytes{};
  friend bool operator==(const Id128&, const Id128&) = default;
};

struct Id256 {
  Id256Bytes bytes{};
  friend bool operator==(const Id256&, const Id256&) = default;
};

// A 16-byte identity with a counter of at least 1: the counter is written in
// decimal without leading zeros, so 0 would have no text that parses back.
class Id128WithCounter {
 public:
  static std::optional<Id128WithCounter> make(const Id128Bytes& bytes, std::uint32_t counter) noexcept;

  const Id128Bytes& bytes() const noexcept { return bytes_; }
  std::uint32_t counter() const noexcept { return counter_; }

  friend bool operator==(const Id128WithCounter&, const Id128WithCounter&) = default;

 private:
  Id128WithCounter(const Id128Bytes& bytes, std::uint32_t counter) noexcept : bytes_(bytes), counter_(counter) {}
  Id128Bytes bytes_{};
  std::uint32_t counter_ = 1;
};

struct HexIdentity : std::variant<Id128, Id256, Id128WithCounter> {
  using variant::variant;
  friend bool operator==(const HexIdentity&, const HexIdentity&) = default;
};

// 32 or 64 lower-case hex digits; with a counter, "-" and the decimal counter.
std::string identity_hex_text(const HexIdentity& id);

// The inverse of `identity_hex_text`: lower-case digits only, no leading zero
// in the counter, counter 1 to 4294967295. Nothing for any other text.
std::optional<HexIdentity> parse_hex_id_with_counter(std::string_view text);

// ---- token rules ----

enum class TokenRefusal : std::uint8_t {
  empty,              // no bytes at all
  too_long,           // over the token's byte limit
  invalid_character,  // a byte outside the token's character set
  dot_segment,        // "." or "..", which would name a folder or its parent
};
std::string_view word(TokenRefusal refusal) noexcept;  // "empty", "too_long", "invalid_character", "dot_segment"

// 1 to 64 bytes of ASCII letters, digits, "-", ".", ":" and "_".
std::expected<std::string, TokenRefusal> validate_mutation_id(std::string_view text);

// A subtree manifest id: the mutation id rules, and not "." or "..".
std::expected<std::string, TokenRefusal> validate_label_token(std::string_view text);

// The scope id of a remote change: 1 to 512 bytes of anything. Refused only
// as `empty` or `too_long`.
std::expected<std::string, TokenRefusal> validate_change_scope_id(std::string_view text);

inline constexpr std::size_t max_token_bytes = 64;
inline constexpr std::size_t max_change_scope_id_bytes = 512;

// ---- digest texts ----

// True exactly when `text` is the digest's lower-case hexadecimal form: twice
// as long as the digest, "0"-"9" and "a"-"f" only, equal byte for byte.
bool parse_lower_hex_digest(const Digest16& digest, std::string_view text) noexcept;
bool parse_lower_hex_digest(const Digest32& digest, std::string_view text) noexcept;

// ---- allow-lists ----

struct AllowList {
  bool allow_all = false;
  std::set<std::pair<std::string, std::uint64_t>> entries;

  // True when every pair is allowed or this exact pair is listed.
  bool allows(std::string_view text, std::uint64_t number) const;
};

}  // namespace velmora::core
