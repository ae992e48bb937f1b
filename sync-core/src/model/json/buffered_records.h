#pragma once

// Records whose array form must hold exactly their field count, and the
// stricter reading of tagged records whose body is collected before the
// variant reads it (a "buffered" record):
//
//   - `exact_length(record)`: an array with more elements than the record
//     has fields is refused as an invalid length (not as trailing
//     characters), so a wrong count always names the expected count;
//   - `buffered_internally_tagged`: an internally tagged record read in
//     document order: the tag may stand anywhere, its value is checked where
//     it stands, a second tag is a duplicate, an empty array lacks the tag,
//     and an array body must hold exactly the variant's fields;
//   - `buffered_unit_enum`: a unit enum that also accepts a one-key object
//     whose value is an empty object, as buffered content presents a unit.
//
// Declared like the other shapes, beside the type:
//
//   constexpr auto json_shape(std::type_identity<Stage>) {
//     return json::buffered_unit_enum<Stage>("Stage", "before", "after");
//   }

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "model/invariant.h"
#include "model/json/shape.h"

namespace velmora::core::json {

template <class R>
struct record_value;
template <class T, class... F>
struct record_value<Record<T, F...>> {
  using type = T;
};

// "1 element", "2 elements".
inline std::string element_count_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The array form of `record` with its element count checked in both
// directions; fewer elements than fields report the first missing position.
template <class R>
Result<typename record_value<R>::type> read_exact_elements(const R& record, std::span<const Value> items,
                                                           Position close) {
  if (items.size() > R::size) {
    return std::unexpected(
        invalid_length(items.size(), record.expected() + " with " + element_count_text(R::size), close));
  }
  return record.read_elements(items, close);
}

// A record whose array form must not run past its fields. Only for records
// that keep their array form.
template <class R>
class ExactLengthRecord : public R {
 public:
  using value_type = typename record_value<R>::type;

  constexpr explicit ExactLengthRecord(R record) : R(record) {}

  Result<value_type> read(const Value& v) const {
    if (v.is_array()) return read_exact_elements(static_cast<const R&>(*this), v.items(), v.end());
    return R::read(v);
  }
};

template <class R>
constexpr ExactLengthRecord<R> exact_length(R record) {
  return ExactLengthRecord<R>(record);
}

// ---- unit enums as buffered content presents them ----

template <class E, std::size_t N>
struct BufferedUnitEnum {
  std::string_view name;
  std::array<std::string_view, N> names;

  constexpr std::string_view name_of(E e) const {
    const auto i = static_cast<std::size_t>(e);
    invariant(i < N, "enum value outside its JSON vocabulary");
    return names[i];
  }

  // The word as a string, or {"word": null} / {"word": {}}.
  Result<E> read(const Value& v) const {
    auto tag = read_external_tag(v, name, names);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const Value* body = tag->body;
    if (body != nullptr && !body->is_null() && !(body->is_object() && body->members().empty())) {
      return std::unexpected(invalid_type(*body, "unit variant"));
    }
    return static_cast<E>(tag->index);
  }

  void write(Writer& w, E e) const { w.string(name_of(e)); }
};

template <class E, class... S>
constexpr BufferedUnitEnum<E, sizeof...(S)> buffered_unit_enum(std::string_view name, S... names) {
  static_assert(std::is_enum_v<E>);
  return BufferedUnitEnum<E, sizeof...(S)>{name, {std::string_view(names)...}};
}

// ---- internally tagged records read from buffered content ----

template <class E, class... V>
class BufferedInternallyTagged {
 public:
  using Base = variant_base_t<E>;
  static constexpr std::size_t size = sizeof...(V);
  static_assert(size == std::variant_size_v<Base>, "one variant description per alternative");
  static_assert((std::is_same_v<V, StructVariant> && ...), "every variant of a buffered record carries fields");

  constexpr BufferedInternallyTagged(std::string_view name, std::string_view tag, V... variants)
      : name_(name), tag_(tag), names_{variants.name...} {}

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr std::string_view tag() const noexcept { return tag_; }
  constexpr std::span<const std::string_view> variant_names() const noexcept { return names_; }

  Result<E> read(const Value& v) const {
    if (v.is_object()) {
      // The tag is judged where it stands: a bad first tag is reported before
      // a later repeat of it.
      std::optional<std::size_t> index;
      for (const Member& m : v.members()) {
        if (m.key != tag_) continue;
        if (index) return std::unexpected(duplicate_field(tag_, m.key_end));
        auto i = read_word(m.value);
        if (!i) return std::unexpected(std::move(i.error()));
        index = *i;
      }
      if (!index) return std::unexpected(missing_field(tag_, v.end()));
      return read_body(*index, v, v.members(), {});
    }
    if (v.is_array()) {
      const auto items = v.items();
      if (items.empty()) return std::unexpected(missing_field(tag_, v.end()));
      auto i = read_word(items[0]);
      if (!i) return std::unexpected(std::move(i.error()));
      return read_body(*i, v, {}, items.subspan(1));
    }
    return std::unexpected(invalid_type(v, "internally tagged enum " + std::string(name_)));
  }

  // The tag first, then the variant's fields in declaration order.
  void write(Writer& w, const E& value) const {
    const Base& b = value;
    invariant(!b.valueless_by_exception(), "a tagged value without a variant cannot be written");
    w.begin_object();
    w.key(tag_);
    with_index<size>(b.index(), [&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      using A = std::variant_alternative_t<I, Base>;
      w.string(names_[I]);
      shape_of<A>.write_members(w, std::get<I>(b));
    });
    w.end_object();
  }

 private:
  Result<std::size_t> read_word(const Value& tag) const {
    if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < size; ++i) {
      if (names_[i] == tag.text()) return i;
    }
    return std::unexpected(unknown_variant(tag.text(), names_, tag.end()));
  }

  Result<E> read_body(std::size_t index, const Value& whole, std::span<const Member> members,
                      std::span<const Value> items) const {
    std::optional<Result<E>> out;
    with_index<size>(index, [&](auto c) {
      constexpr std::size_t I = decltype(c)::value;
      using A = std::variant_alternative_t<I, Base>;
      static_assert(is_record_v<std::remove_cvref_t<decltype(shape_of<A>)>>,
                    "a buffered struct variant is a record");
      auto r = whole.is_object() ? shape_of<A>.read_members(members, whole.end(), tag_)
                                 : read_exact_elements(shape_of<A>, items, whole.end());
      if (r) {
        out.emplace(E(std::in_place_index<I>, std::move(*r)));
      } else {
        out.emplace(std::unexpected(std::move(r.error())));
      }
    });
    return std::move(*out);
  }

  std::string_view name_;
  std::string_view tag_;
  std::array<std::string_view, size> names_;
};

template <class E, class... V>
constexpr BufferedInternallyTagged<E, V...> buffered_internally_tagged(std::string_view name, std::string_view tag,
                                                                       V... variants) {
  return BufferedInternallyTagged<E, V...>(name, tag, variants...);
}

}  // namespace velmora::core::json
