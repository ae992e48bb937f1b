#pragma once

// Text identifiers of the operation model (operation ids, idempotency keys,
// item and event ids): at least one character that is not Unicode white
// space, and at most 1024 bytes of UTF-8.

#include <cstddef>
#include <cstdint>
#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::core {

inline constexpr std::size_t max_identifier_bytes = 1024;

// True when every character is Unicode white space (the empty text included).
// A byte that does not decode as UTF-8 counts as a visible character.
bool is_blank(std::string_view text) noexcept;

// Non-blank and at most 1024 bytes.
bool is_bounded_identifier(std::string_view text) noexcept;

// 1 to 1024 bytes, with no look at the characters: the rule of texts that
// may be white space but must not be empty.
constexpr bool is_sized_text(std::string_view text) noexcept {
  return !text.empty() && text.size() <= max_identifier_bytes;
}

enum class IdentifierRefusal : std::uint8_t { blank, too_long };
std::string_view word(IdentifierRefusal refusal) noexcept;  // "blank", "too_long"

// An identifier text that passed `is_bounded_identifier`.
class BoundedIdentifier {
 public:
  const std::string& text() const noexcept { return text_; }
  std::string take() && noexcept { return std::move(text_); }

  friend bool operator==(const BoundedIdentifier&, const BoundedIdentifier&) = default;

 private:
  explicit BoundedIdentifier(std::string text) : text_(std::move(text)) {}
  friend std::expected<BoundedIdentifier, IdentifierRefusal> new_bounded_identifier(std::string text);
  std::string text_;
};

std::expected<BoundedIdentifier, IdentifierRefusal> new_bounded_identifier(std::string text);

// A bounded identifier that also says what it names, so a root key cannot be
// passed where an operation id is expected. Text is checked once, by `from`.
template <class Tag>
class CheckedText {
 public:
  static std::expected<CheckedText, IdentifierRefusal> from(std::string_view text) {
    auto checked = new_bounded_identifier(std::string(text));
    if (!checked) return std::unexpected(checked.error());
    return CheckedText(std::move(*checked).take());
  }

  std::string_view view() const noexcept { return text_; }
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const CheckedText&, const CheckedText&) = default;
  friend std::strong_ordering operator<=>(const CheckedText&, const CheckedText&) = default;

 private:
  explicit CheckedText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct RootKeyTag {};
struct OperationIdTag {};
using RootKey = CheckedText<RootKeyTag>;
using OperationId = CheckedText<OperationIdTag>;

}  // namespace velmora::core
