#pragma once

// Shapes: how a record or an enum is laid out in JSON, declared once beside
// the type by a `json_shape` function that argument-dependent lookup finds:
//
//   struct EncodedRange { std::uint64_t start = 0; std::uint64_t end_exclusive = 0; };
//   constexpr auto json_shape(std::type_identity<EncodedRange>) {
//     return json::record<EncodedRange>("EncodedRange",
//                                       json::field<&EncodedRange::start>("start"),
//                                       json::field<&EncodedRange::end_exclusive>("end_exclusive"));
//   }
//
// after which json::read<EncodedRange>(text), json::write(range) and every
// record, list or enum that embeds an EncodedRange work.
//
// Records: an object keyed by field name (keys in any order; a key given twice
// is refused; unknown keys skipped, or refused with `.strict()`), or an array
// of the fields in declaration order (refused with `.object_only()`). Written
// as an object with the fields in declaration order. A field is required
// unless its type is std::optional (an absent key reads as none, an array
// must still hold it; null reads as none too unless the field is marked
// `json::null_refused`) or it is marked `json::defaulted` (absent key or a
// missing trailing array element keep the struct's default).
//
// Enums: `unit_enum` for an enum class whose variants carry nothing;
// `tagged` (externally tagged), `internally_tagged` and `untagged` for a type
// deriving from std::variant, whose alternatives are the variants in
// declaration order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/invariant.h"
#include "model/json/codec.h"

namespace velmora::core::json {

// ---- helpers ----

template <std::size_t N, class Fn>
constexpr void for_each_index(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
}

// Calls fn with the compile-time form of a run-time index below N.
template <std::size_t N, class Fn>
constexpr void with_index(std::size_t i, Fn&& fn) {
  for_each_index<N>([&](auto c) {
    if (decltype(c)::value == i) fn(c);
  });
}

template <class... A>
std::variant<A...> variant_base_probe(const std::variant<A...>&);
// The std::variant a tagged type derives from (or is).
template <class E>
using variant_base_t = decltype(variant_base_probe(std::declval<const E&>()));

template <class P>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using owner = C;
  using type = M;
};
template <class P>
struct member_traits<const P> : member_traits<P> {};

template <class T>
concept HasShape = requires { json_shape(std::type_identity<T>{}); };

template <HasShape T>
inline constexpr auto shape_of = json_shape(std::type_identity<T>{});

// The codec of a shaped type. Its functions are defined out of the class, so
// not inline: a document's header can then say
// `extern template struct json::ShapeCodec<Doc>;` and one .cpp instantiate it
// with `template struct json::ShapeCodec<Doc>;`, instead of every unit that
// reads or writes the document compiling the whole record tree again. (A
// plain class template: GCC 12 takes an extern template of the constrained
// Codec<T> below for a function used but never defined.)
template <class T>
struct ShapeCodec {
  static Result<T> read(const Value& v);
  static void write(Writer& w, const T& value);
};
template <class T>
Result<T> ShapeCodec<T>::read(const Value& v) {
  return shape_of<T>.read(v);
}
template <class T>
void ShapeCodec<T>::write(Writer& w, const T& value) {
  shape_of<T>.write(w, value);
}

template <HasShape T>
struct Codec<T> : ShapeCodec<T> {};

// ---- records ----

enum class FieldFlags : std::uint8_t {
  none = 0,
  defaulted = 1,        // may be absent; keeps the struct's default
  skip_if_default = 2,  // not written while it equals the struct's default
  null_refused = 4,     // an optional that is none only by its key's absence
};
constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) noexcept {
  return static_cast<FieldFlags>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has_flag(FieldFlags set, FieldFlags f) noexcept {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(f)) != 0;
}
inline constexpr FieldFlags defaulted = FieldFlags::defaulted;
inline constexpr FieldFlags skip_if_default = FieldFlags::skip_if_default;
inline constexpr FieldFlags null_refused = FieldFlags::null_refused;

template <auto P>
struct Field {
  using Owner = typename member_traits<decltype(P)>::owner;
  using Type = typename member_traits<decltype(P)>::type;
  static constexpr auto member = P;

  std::string_view name;
  FieldFlags flags = FieldFlags::none;

  constexpr bool may_be_absent() const noexcept { return has_flag(flags, defaulted) || is_optional_v<Type>; }
  constexpr bool may_end_array() const noexcept { return has_flag(flags, defaulted); }
};

template <auto P>
constexpr Field<P> field(std::string_view name, FieldFlags flags = FieldFlags::none) {
  return Field<P>{name, flags};
}

template <class T, class... F>
class Record {
 public:
  static constexpr std::size_t size = sizeof...(F);
  using Fields = std::tuple<F...>;

  constexpr Record(bool variant_body, std::string_view name, F... fields)
      : variant_body_(variant_body), name_(name), fields_(fields...), names_{fields.name...} {}

  // Unknown keys are refused instead of skipped.
  constexpr Record strict() const {
    Record r = *this;
    r.reject_unknown_ = true;
    return r;
  }
  // Only the object form is read.
  constexpr Record object_only() const {
    Record r = *this;
    r.array_form_ = false;
    return r;
  }

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr std::span<const std::string_view> field_names() const noexcept { return names_; }
  std::string expected() const { return (variant_body_ ? "struct variant " : "struct ") + std::string(name_); }

  Result<T> read(const Value& v) const {
    if (v.is_object()) return read_members(v.members(), v.end());
    if (v.is_array() && array_form_) return read_elements(v.items(), v.end());
    return std::unexpected(invalid_type(v, expected()));
  }

  // The object form; `skip_key` is an internal tag that is not a field.
  Result<T> read_members(std::span<const Member> members, Position close,
                         std::optional<std::string_view> skip_key = std::nullopt) const {
    T out{};
    std::array<bool, size> seen{};
    std::optional<Error> failure;
    for (const Member& m : members) {
      if (skip_key && m.key == *skip_key) continue;
      bool known = false;
      for_each_index<size>([&](auto c) {
        constexpr std::size_t I = decltype(c)::value;
        if (known || std::get<I>(fields_).name != m.key) return;
        known = true;
        if (seen[I]) {
          failure = duplicate_field(m.key, m.key_end);
          return;
        }
        seen[I] = true;
        read_field<I>(m.value, out, failure);
      });
      if (failure) return std::unexpected(std::move(*failure));
      if (!known && reject_unknown_) return std::unexpected(unknown_field(m.key, names_, m.key_end));
    }
    for_each_index<size>([&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      const auto& f = std::get<I>(fields_);
      if (!failure && !seen[I] && !f.may_be_absent()) failure = missing_field(f.name, close);
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }

  // The array form: the fields in declaration order.
  Result<T> read_elements(std::span<const Value> items, Position close) const {
    T out{};
    std::optional<Error> failure;
    for_each_index<size>([&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      if (failure) return;
      if (I < items.size()) {
        read_field<I>(items[I], out, failure);
      } else if (!std::get<I>(fields_).may_end_array()) {
        failure = invalid_length(I, expected() + " with " + element_count(), close);
      }
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (items.size() > size) return std::unexpected(trailing_characters(items[size].begin()));
    return out;
  }

  void write(Writer& w, const T& value) const {
    w.begin_object();
    write_members(w, value);
    w.end_object();
  }

  void write_members(Writer& w, const T& value) const {
    for_each_index<size>([&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      using Fi = std::tuple_element_t<I, Fields>;
      using M = typename Fi::Type;
      const auto& f = std::get<I>(fields_);
      const M& member = value.*(Fi::member);
      if constexpr (std::equality_comparable<M>) {
        if (has_flag(f.flags, skip_if_default) && member == T{}.*(Fi::member)) return;
      }
      w.key(f.name);
      Codec<M>::write(w, member);
    });
  }

 private:
  std::string element_count() const {
    return std::to_string(size) + (size == 1 ? " element" : " elements");
  }

  template <std::size_t I>
  void read_field(const Value& v, T& out, std::optional<Error>& failure) const {
    using Fi = std::tuple_element_t<I, Fields>;
    using M = typename Fi::Type;
    if constexpr (is_optional_v<M>) {
      // Read as the held type, which refuses a null of its own accord.
      if (has_flag(std::get<I>(fields_).flags, null_refused)) {
        auto r = Codec<typename M::value_type>::read(v);
        if (!r) {
          failure = std::move(r.error());
          return;
        }
        out.*(Fi::member) = std::move(*r);
        return;
      }
    }
    auto r = Codec<M>::read(v);
    if (!r) {
      failure = std::move(r.error());
      return;
    }
    out.*(Fi::member) = std::move(*r);
  }

  bool variant_body_ = false;
  bool reject_unknown_ = false;
  bool array_form_ = true;
  std::string_view name_;
  Fields fields_;
  std::array<std::string_view, size> names_;
};

template <class T, class... F>
constexpr void check_record_fields() {
  static_assert(std::is_default_constructible_v<T>, "a record is read into a default-constructed value");
  static_assert((std::is_base_of_v<typename F::Owner, T> && ...), "every field must be a member of the record");
}

// A record named "struct <name>" in messages.
template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  check_record_fields<T, F...>();
  return Record<T, F...>(false, name, fields...);
}

// The fields of an enum's struct variant, named "struct variant <Enum>::<Variant>".
template <class T, class... F>
constexpr Record<T, F...> variant_record(std::string_view name, F... fields) {
  check_record_fields<T, F...>();
  return Record<T, F...>(true, name, fields...);
}

template <class S>
inline constexpr bool is_record_v = false;
template <class T, class... F>
inline constexpr bool is_record_v<Record<T, F...>> = true;

// ---- enums whose variants carry nothing ----

template <class E, std::size_t N>
struct UnitEnum {
  std::string_view name;
  std::array<std::string_view, N> names;

  constexpr std::string_view name_of(E e) const {
    const auto i = static_cast<std::size_t>(e);
    invariant(i < N, "enum value outside its JSON vocabulary");
    return names[i];
  }

  Result<E> read(const Value& v) const {
    auto tag = read_external_tag(v, name, names);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (tag->body != nullptr && !tag->body->is_null()) return std::unexpected(invalid_type(*tag->body, "unit"));
    return static_cast<E>(tag->index);
  }

  void write(Writer& w, E e) const { w.string(name_of(e)); }
};

// The names in the enum's declaration order: the n-th name is value n.
template <class E, class... S>
constexpr UnitEnum<E, sizeof...(S)> unit_enum(std::string_view name, S... names) {
  static_assert(std::is_enum_v<E>);
  return UnitEnum<E, sizeof...(S)>{name, {std::string_view(names)...}};
}

// The JSON word of a unit enum value.
template <HasShape E>
constexpr std::string_view variant_name(E e) {
  return shape_of<E>.name_of(e);
}

// ---- enums whose variants may carry values ----

struct UnitVariant {
  std::string_view name;
};
struct NewtypeVariant {
  std::string_view name;
};
template <auto P>
struct NewtypeMemberVariant {
  std::string_view name;
};
struct StructVariant {
  std::string_view name;
};

// A variant that carries nothing: the alternative is an empty struct.
constexpr UnitVariant unit(std::string_view name) { return {name}; }
// A variant that carries one value: the alternative itself is that value.
constexpr NewtypeVariant newtype(std::string_view name) { return {name}; }
// A variant that carries one value held in the alternative's member P.
template <auto P>
constexpr NewtypeMemberVariant<P> newtype(std::string_view name) {
  return {name};
}
// A variant that carries named fields: the alternative is a record.
constexpr StructVariant struct_variant(std::string_view name) { return {name}; }

template <class D>
inline constexpr bool is_unit_variant_v = std::is_same_v<D, UnitVariant>;

// Externally tagged: a unit variant as its name (or {"Name": null}), any
// other variant as {"Name": value}.
template <class E, class... V>
class Tagged {
 public:
  using Base = variant_base_t<E>;
  static constexpr std::size_t size = sizeof...(V);
  static_assert(size == std::variant_size_v<Base>, "one variant description per alternative");

  constexpr Tagged(std::string_view name, V... variants)
      : name_(name), variants_(variants...), names_{variants.name...} {}

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr std::span<const std::string_view> variant_names() const noexcept { return names_; }

  Result<E> read(const Value& v) const {
    auto tag = read_external_tag(v, name_, names_);
    if (!tag) return std::unexpected(std::move(tag.error()));
    std::optional<Result<E>> out;
    with_index<size>(tag->index, [&](auto c) { out.emplace(read_variant<decltype(c)::value>(tag->body, v)); });
    return std::move(*out);
  }

  void write(Writer& w, const E& value) const {
    const Base& b = value;
    invariant(!b.valueless_by_exception(), "a tagged value without a variant cannot be written");
    with_index<size>(b.index(), [&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      using D = std::tuple_element_t<I, std::tuple<V...>>;
      const auto& d = std::get<I>(variants_);
      const auto& alt = std::get<I>(b);
      if constexpr (is_unit_variant_v<D>) {
        w.string(d.name);
      } else {
        w.begin_object();
        w.key(d.name);
        write_body<D>(w, alt);
        w.end_object();
      }
    });
  }

 private:
  template <class D, class A>
  static void write_body(Writer& w, const A& alt) {
    if constexpr (std::is_same_v<D, NewtypeVariant> || std::is_same_v<D, StructVariant>) {
      Codec<A>::write(w, alt);
    } else {
      using M = typename member_traits<decltype(newtype_member<D>())>::type;
      Codec<M>::write(w, alt.*(newtype_member<D>()));
    }
  }

  template <class D>
  static constexpr auto newtype_member() {
    return []<auto P>(std::type_identity<NewtypeMemberVariant<P>>) { return P; }(std::type_identity<D>{});
  }

  template <std::size_t I>
  Result<E> read_variant(const Value* body, const Value& whole) const {
    using A = std::variant_alternative_t<I, Base>;
    using D = std::tuple_element_t<I, std::tuple<V...>>;
    const auto& d = std::get<I>(variants_);
    if constexpr (is_unit_variant_v<D>) {
      if (body != nullptr && !body->is_null()) return std::unexpected(invalid_type(*body, "unit"));
      return E(std::in_place_index<I>);
    } else {
      if (body == nullptr) {
        const std::string expected = std::is_same_v<D, StructVariant>
                                         ? "struct variant " + std::string(name_) + "::" + std::string(d.name)
                                         : std::string("newtype variant");
        return std::unexpected(invalid_type("unit variant", expected, whole.end()));
      }
      if constexpr (std::is_same_v<D, NewtypeVariant> || std::is_same_v<D, StructVariant>) {
        auto r = Codec<A>::read(*body);
        if (!r) return std::unexpected(std::move(r.error()));
        return E(std::in_place_index<I>, std::move(*r));
      } else {
        constexpr auto P = newtype_member<D>();
        using M = typename member_traits<decltype(P)>::type;
        auto r = Codec<M>::read(*body);
        if (!r) return std::unexpected(std::move(r.error()));
        A alt{};
        alt.*P = std::move(*r);
        return E(std::in_place_index<I>, std::move(alt));
      }
    }
  }

  std::string_view name_;
  std::tuple<V...> variants_;
  std::array<std::string_view, size> names_;
};

template <class E, class... V>
constexpr Tagged<E, V...> tagged(std::string_view name, V... variants) {
  return Tagged<E, V...>(name, variants...);
}

// Internally tagged: an object whose key `tag` names the variant and whose
// other keys are the variant's fields (unit and struct variants only); read
// also from an array whose first element is the name.
template <class E, class... V>
class InternallyTagged {
 public:
  using Base = variant_base_t<E>;
  static constexpr std::size_t size = sizeof...(V);
  static_assert(size == std::variant_size_v<Base>, "one variant description per alternative");
  static_assert(((std::is_same_v<V, UnitVariant> || std::is_same_v<V, StructVariant>) && ...),
                "an internally tagged variant carries nothing or named fields");

  constexpr InternallyTagged(std::string_view name, std::string_view tag, V... variants)
      : name_(name), tag_(tag), variants_(variants...), names_{variants.name...} {}

  constexpr std::span<const std::string_view> variant_names() const noexcept { return names_; }

  Result<E> read(const Value& v) const {
    auto index = read_internal_tag(v, tag_, name_, names_);
    if (!index) return std::unexpected(std::move(index.error()));
    std::optional<Result<E>> out;
    with_index<size>(*index, [&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      using A = std::variant_alternative_t<I, Base>;
      using D = std::tuple_element_t<I, std::tuple<V...>>;
      if constexpr (is_unit_variant_v<D>) {
        out.emplace(E(std::in_place_index<I>));
      } else {
        static_assert(is_record_v<std::remove_cvref_t<decltype(shape_of<A>)>>,
                      "an internally tagged struct variant is a record");
        auto r = v.is_object() ? shape_of<A>.read_members(v.members(), v.end(), tag_)
                               : shape_of<A>.read_elements(v.items().subspan(1), v.end());
        if (r) {
          out.emplace(E(std::in_place_index<I>, std::move(*r)));
        } else {
          out.emplace(std::unexpected(std::move(r.error())));
        }
      }
    });
    return std::move(*out);
  }

  void write(Writer& w, const E& value) const {
    const Base& b = value;
    invariant(!b.valueless_by_exception(), "a tagged value without a variant cannot be written");
    w.begin_object();
    w.key(tag_);
    with_index<size>(b.index(), [&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      using A = std::variant_alternative_t<I, Base>;
      using D = std::tuple_element_t<I, std::tuple<V...>>;
      w.string(names_[I]);
      if constexpr (!is_unit_variant_v<D>) shape_of<A>.write_members(w, std::get<I>(b));
    });
    w.end_object();
  }

 private:
  std::string_view name_;
  std::string_view tag_;
  std::tuple<V...> variants_;
  std::array<std::string_view, size> names_;
};

template <class E, class... V>
constexpr InternallyTagged<E, V...> internally_tagged(std::string_view name, std::string_view tag, V... variants) {
  return InternallyTagged<E, V...>(name, tag, variants...);
}

// Untagged: the alternatives are tried in order on the same value and the
// first that reads it wins; written as the alternative itself.
template <class E>
class Untagged {
 public:
  using Base = variant_base_t<E>;
  static constexpr std::size_t size = std::variant_size_v<Base>;

  constexpr explicit Untagged(std::string_view name) : name_(name) {}

  Result<E> read(const Value& v) const {
    std::optional<E> out;
    for_each_index<size>([&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      if (out) return;
      auto r = Codec<std::variant_alternative_t<I, Base>>::read(v);
      if (r) out.emplace(std::in_place_index<I>, std::move(*r));
    });
    if (!out) return std::unexpected(no_matching_variant(name_, v.end()));
    return std::move(*out);
  }

  void write(Writer& w, const E& value) const {
    const Base& b = value;
    invariant(!b.valueless_by_exception(), "an untagged value without a variant cannot be written");
    with_index<size>(b.index(), [&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      Codec<std::variant_alternative_t<I, Base>>::write(w, std::get<I>(b));
    });
  }

 private:
  std::string_view name_;
};

template <class E>
constexpr Untagged<E> untagged(std::string_view name) {
  return Untagged<E>(name);
}

}  // namespace velmora::core::json
