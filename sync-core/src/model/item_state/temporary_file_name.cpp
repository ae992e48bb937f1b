#include "model/item_state/temporary_file_name.h"

#include <array>
#include <cstddef>

namespace velmora::core {

namespace {

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `pattern` is lower case.
bool equal_folded(std::string_view text, std::string_view pattern) noexcept {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != pattern[i]) return false;
  }
  return true;
}

bool starts_folded(std::string_view name, std::string_view prefix) noexcept {
  return name.size() >= prefix.size() && equal_folded(name.substr(0, prefix.size()), prefix);
}

bool ends_folded(std::string_view name, std::string_view suffix) noexcept {
  return name.size() >= suffix.size() && equal_folded(name.substr(name.size() - suffix.size()), suffix);
}

bool is_hex_digit(char c) noexcept {
  const char l = ascii_lower(c);
  return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
}

}  // namespace

bool is_temporary_file_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name.size() == 8) {
    bool all_hex = true;
    for (char c : name) all_hex = all_hex && is_hex_digit(c);
    if (all_hex) return true;
  }
  constexpr std::array<std::string_view, 6> suffixes = {".tmp", ".temp", ".swp", ".swo", ".part", ".crdownload"};
  for (auto s : suffixes) {
    if (ends_folded(name, s)) return true;
  }
  // Office owner files and Word's scratch copies.
  constexpr std::array<std::string_view, 3> prefixes = {"~$", "~wrl", "~wrd"};
  for (auto p : prefixes) {
    if (starts_folded(name, p)) return true;
  }
  // LibreOffice lock files: ".~lock.<name>#".
  return starts_folded(name, ".~lock.") && name.back() == '#';
}

}  // namespace velmora::core
