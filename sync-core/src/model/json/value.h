#pragma once

// The parsed form of one JSON document: every value keeps where it stood in
// the text, objects keep their members in order and a key given twice stays
// twice, so the record readers can refuse it and report where.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core::json {

// A place in the text. Lines count from 1; the column is the 1-based byte of
// that line (0 when the reader stopped before the line's first byte). Line 0
// means the value was not read from text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind : std::uint8_t {
  syntax,
  eof,
  trailing_characters,
  recursion_limit,
  invalid_type,
  invalid_value,
  invalid_length,
  unknown_variant,
  unknown_field,
  missing_field,
  duplicate_field,
  no_matching_variant,
  custom,
};
std::string_view word(ErrorKind kind) noexcept;

// Why a document could not be read, and where the reader stopped.
struct Error {
  ErrorKind kind = ErrorKind::custom;
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "message at line L column C", or the bare message without a position.
  std::string describe() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // a non-negative integer that fits 64 bits
  signed_integer,    // a negative integer that fits 64 bits (or -0)
  floating,          // anything with a fraction or exponent, or too large for 64 bits
  string,
  array,
  object,
};

struct Member;

class Value {
 public:
  Value() = default;  // null

  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t n);
  static Value signed_integer(std::int64_t n);
  // `token` is the number as written; it is what the writer emits again.
  static Value floating(double d, std::string token);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  bool as_bool() const noexcept { return bool_; }
  std::uint64_t as_unsigned() const noexcept { return unsigned_; }
  std::int64_t as_signed() const noexcept { return signed_; }
  double as_double() const noexcept { return double_; }
  // The string's content, or a floating number's token.
  const std::string& text() const noexcept { return text_; }

  std::span<const Value> items() const noexcept;
  std::span<const Member> members() const noexcept;
  std::vector<Value>& items_mut() noexcept { return items_; }
  std::vector<Member>& members_mut() noexcept { return members_; }
  // The first member with this key, if any.
  const Value* find(std::string_view key) const noexcept;

  // The value's first and last byte (for arrays and objects: the brackets).
  Position begin() const noexcept { return begin_; }
  Position end() const noexcept { return end_; }
  void set_span(Position b, Position e) noexcept {
    begin_ = b;
    end_ = e;
  }

  // Structural equality; positions are not compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position begin_;
  Position end_;
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quote
  Value value;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline std::span<const Value> Value::items() const noexcept { return items_; }
inline std::span<const Member> Value::members() const noexcept { return members_; }

}  // namespace velmora::core::json
