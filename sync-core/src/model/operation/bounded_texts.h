#pragma once

// Two checked constructors for values that cross from callers into the store
// routines: a reason text with its code, which the provider host and the
// operation runtime use as an identity, and the local object store's keyed
// facts of an expected item. Each checks its bounds once; a refused input is
// released whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/operation/identifier_text.h"

namespace velmora::core {

inline constexpr std::size_t max_reason_text_bytes = 4096;

struct BoundedReasonText {
  std::string text;  // 1 to 4096 bytes
  std::uint32_t code = 0;

  friend bool operator==(const BoundedReasonText&, const BoundedReasonText&) = default;
};

// Refused as `empty` or `too_long` only.
std::expected<BoundedReasonText, TokenRefusal> make_bounded_reason_text(std::uint32_t code, std::string text);
std::expected<BoundedReasonText, TokenRefusal> make_bounded_reason_text_without_code(std::string text);

// Which form a keyed facts record holds. Other forms are built by the local
// object store from its own rows.
enum class KeyedItemFactsForm : std::uint8_t { checked = 1, rejected = 2 };

struct KeyedItemFacts {
  KeyedItemFactsForm form = KeyedItemFactsForm::rejected;
  std::optional<std::string> key_hex;  // 64 lower-case hexadecimal characters
  std::string item_id;                 // 1 to 1024 bytes
  std::int64_t value = 0;
  bool folder = false;
  std::pair<std::string, std::string> texts;  // checked by their producer
  std::optional<std::string> second_id;       // 1 to 1024 bytes; never for a folder
  std::int64_t size = 0;                      // 0 for a folder

  friend bool operator==(const KeyedItemFacts&, const KeyedItemFacts&) = default;
};

// The `checked` form holding every input unchanged, or an empty `rejected`
// record when the key is not lower-case hex of 32 bytes, an identifier is out
// of bounds, or a folder carries a second identifier or a size.
KeyedItemFacts build_keyed_item_facts(std::optional<std::string> key_hex, std::string item_id, std::int64_t value,
                                      bool folder, std::pair<std::string, std::string> texts,
                                      std::optional<std::string> second_id, std::int64_t size);

}  // namespace velmora::core
