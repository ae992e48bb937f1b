#pragma once

// A vocabulary as one table of words in the order of its enum: word() and
// the matching from_word() both read it, so the two cannot drift apart.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::core {

template <class E, std::size_t N>
constexpr std::string_view word_in(const std::array<std::string_view, N>& words, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : "unknown";
}

template <class E, std::size_t N>
constexpr std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace velmora::core
