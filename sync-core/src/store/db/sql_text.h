#pragma once

// Statement text put together at compile time. A condition several
// statements share is one named constant joined into each of them, so every
// statement still has one fixed text (the statement cache keys on it) and no
// text is built while the store runs.
//
//   constexpr sql::ConstText open_filter = " WHERE phase<>'writer_committed'";
//   constexpr auto list_text = "SELECT operation_id FROM remote_apply_checkpoints" + open_filter;
//   constexpr std::string_view list_sql = list_text;

#include <array>
#include <cstddef>
#include <string_view>

namespace velmora::core::sql {

template <std::size_t N>
struct ConstText {
  std::array<char, N + 1> chars{};  // the last one stays '\0'

  constexpr ConstText() = default;
  constexpr ConstText(const char (&literal)[N + 1]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = literal[i];
  }

  constexpr std::string_view view() const noexcept { return {chars.data(), N}; }
  constexpr operator std::string_view() const noexcept { return view(); }
};

template <std::size_t M>
ConstText(const char (&)[M]) -> ConstText<M - 1>;

template <std::size_t A, std::size_t B>
constexpr ConstText<A + B> operator+(const ConstText<A>& a, const ConstText<B>& b) {
  ConstText<A + B> out;
  for (std::size_t i = 0; i < A; ++i) out.chars[i] = a.chars[i];
  for (std::size_t i = 0; i < B; ++i) out.chars[A + i] = b.chars[i];
  return out;
}

template <std::size_t A, std::size_t M>
constexpr ConstText<A + M - 1> operator+(const ConstText<A>& a, const char (&b)[M]) {
  return a + ConstText<M - 1>(b);
}

template <std::size_t M, std::size_t B>
constexpr ConstText<M - 1 + B> operator+(const char (&a)[M], const ConstText<B>& b) {
  return ConstText<M - 1>(a) + b;
}

}  // namespace velmora::core::sql
