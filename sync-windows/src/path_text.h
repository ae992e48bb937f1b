#pragma once

// The few character rules Windows paths and names share, for UTF-8 bytes
// and UTF-16 units alike: both separators, drive letters, and the ASCII-only
// case folding the platform applies to its fixed names ("UNC",
// "$Recycle.Bin", device names).

#include <string>
#include <string_view>
#include <vector>

namespace velmora::windows {

template <typename Char>
constexpr bool is_path_separator(Char c) noexcept {
  return c == Char('/') || c == Char('\\');
}

template <typename Char>
constexpr bool is_ascii_letter(Char c) noexcept {
  return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

template <typename Char>
constexpr Char ascii_upper(Char c) noexcept {
  return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

template <typename Char>
constexpr bool equal_ignoring_ascii_case(std::basic_string_view<Char> a, std::basic_string_view<Char> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// The pieces between backslashes, empty ones kept: a leading or trailing
// backslash gives an empty first or last piece.
template <typename Char>
std::vector<std::basic_string<Char>> split_at_backslashes(std::basic_string_view<Char> text) {
  std::vector<std::basic_string<Char>> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != Char('\\')) continue;
    pieces.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return pieces;
}

// The pieces of a path for a component-by-component comparison: as
// `split_at_backslashes`, a trailing separator ignored.
inline std::vector<std::string> path_components(std::string_view path) {
  auto pieces = split_at_backslashes(path);
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

}  // namespace velmora::windows
