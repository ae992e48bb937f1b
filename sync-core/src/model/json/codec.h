#pragma once

// Typed reading and writing of JSON values. Every type that travels as JSON
// has a codec:
//
//   template <> struct Codec<T> {
//     static Result<T> read(const Value& v);
//     static void write(Writer& w, const T& value);
//   };
//
// Integers, booleans, texts, optionals, lists and fixed-size arrays have one
// here; records and enums get theirs from a shape declared beside the type
// (model/json/shape.h); a type with a layout of its own specialises Codec itself.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/json/parse.h"
#include "model/json/value.h"
#include "model/json/writer.h"

namespace velmora::core::json {

template <class T>
struct Codec;

// ---- failures, worded alike for every document ----

// What was found, as the messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_found(const Value& v);
// Where a failure about this value is reported: the last byte of a scalar,
// the opening bracket of an array or object.
Position error_position(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected, Position at);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, Position at);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected, Position at);
Error unknown_field(std::string_view name, std::span<const std::string_view> expected, Position at);
Error missing_field(std::string_view name, Position at);
Error duplicate_field(std::string_view name, Position at);
Error trailing_characters(Position at);
Error custom_error(std::string message, Position at);
// No alternative of an untagged enum read the value.
Error no_matching_variant(std::string_view enum_name, Position at);

// ---- variant names, for hand-written enum codecs ----

// An externally tagged value: a bare string naming the variant (body null) or
// an object with exactly one key naming it (body: that key's value).
struct ExternalTag {
  std::size_t index = 0;
  const Value* body = nullptr;
};
Result<ExternalTag> read_external_tag(const Value& v, std::string_view enum_name,
                                      std::span<const std::string_view> names);

// An internally tagged value: the string under `tag_key` of an object, or the
// first element of an array.
Result<std::size_t> read_internal_tag(const Value& v, std::string_view tag_key, std::string_view enum_name,
                                      std::span<const std::string_view> names);

// ---- entry points ----

template <class T>
Result<T> from_value(const Value& v) {
  return Codec<T>::read(v);
}

template <class T>
Result<T> read(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return Codec<T>::read(*v);
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string write(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// ---- built-in codecs ----

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

// "u8" … "u64", "i8" … "i64".
template <Integer T>
std::string_view integer_name() {
  constexpr std::string_view u[] = {"u8", "u16", "u32", "u64"};
  constexpr std::string_view i[] = {"i8", "i16", "i32", "i64"};
  constexpr std::size_t k = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_unsigned_v<T> ? u[k] : i[k];
}

// Only integers written as integers: a fraction or an exponent is a floating
// number even when its value is whole, and a value outside T is refused
// rather than narrowed.
template <Integer T>
struct Codec<T> {
  static Result<T> read(const Value& v) {
    using Lim = std::numeric_limits<T>;
    if (v.kind() == Kind::unsigned_integer) {
      if (v.as_unsigned() <= static_cast<std::uint64_t>(Lim::max())) return static_cast<T>(v.as_unsigned());
      return std::unexpected(invalid_value(v, integer_name<T>()));
    }
    if (v.kind() == Kind::signed_integer) {
      const std::int64_t n = v.as_signed();
      if constexpr (std::is_unsigned_v<T>) {
        if (n >= 0) return static_cast<T>(n);  // only "-0" gets here
      } else {
        if (n >= static_cast<std::int64_t>(Lim::min())) return static_cast<T>(n);
      }
      return std::unexpected(invalid_value(v, integer_name<T>()));
    }
    return std::unexpected(invalid_type(v, integer_name<T>()));
  }
  static void write(Writer& w, T n) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(n);
    } else {
      w.signed_integer(n);
    }
  }
};

// A count that must be positive when read (zero is refused as an invalid
// value); written as a plain integer. Converts to and from std::uint64_t so
// the holder reads like one.
struct PositiveU64 {
  std::uint64_t value = 0;
  constexpr PositiveU64() noexcept = default;
  constexpr PositiveU64(std::uint64_t v) noexcept : value(v) {}  // NOLINT: reads like the integer
  constexpr operator std::uint64_t() const noexcept { return value; }
};

template <>
struct Codec<PositiveU64> {
  static Result<PositiveU64> read(const Value& v) {
    auto n = Codec<std::uint64_t>::read(v);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(invalid_value(v, "a nonzero u64"));
    return PositiveU64{*n};
  }
  static void write(Writer& w, PositiveU64 n) { w.unsigned_integer(n.value); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (v.kind() == Kind::boolean) return v.as_bool();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (v.is_string()) return v.text();
    return std::unexpected(invalid_type(v, "a string"));
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

// The parsed value itself, for bodies that another module reads later.
template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v) { return v; }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// Null is "none"; a record additionally lets an optional field's key be absent.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      auto r = Codec<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& item : list) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Fixed-size values (16- and 32-byte identities and digests among them): an
// array of exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected() { return "an array of length " + std::to_string(N); }
  static Result<std::array<T, N>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected()));
    const auto items = v.items();
    if (items.size() != N) return std::unexpected(invalid_length(items.size(), expected(), v.end()));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto r = Codec<T>::read(items[i]);
      if (!r) return std::unexpected(std::move(r.error()));
      out[i] = std::move(*r);
    }
    return out;
  }
  static void write(Writer& w, const std::array<T, N>& a) {
    w.begin_array();
    for (const T& item : a) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Fixed-size identities (a type over `Bytes`, a std::array of bytes, with
// `bytes()` and an explicit constructor from the array) travel as that array.
template <class T>
concept ByteIdentity = requires(const T& t) {
  typename T::Bytes;
  requires std::same_as<std::remove_cvref_t<decltype(t.bytes())>, typename T::Bytes>;
  requires std::is_constructible_v<T, const typename T::Bytes&>;
};

template <ByteIdentity T>
struct Codec<T> {
  static Result<T> read(const Value& v) {
    auto bytes = Codec<typename T::Bytes>::read(v);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return T(*bytes);
  }
  static void write(Writer& w, const T& id) { Codec<typename T::Bytes>::write(w, id.bytes()); }
};

}  // namespace velmora::core::json
