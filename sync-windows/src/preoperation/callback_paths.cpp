#include "preoperation/callback_paths.h"

#include "path_text.h"
#include "placeholders/native_opens.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::string_view forbidden_characters = "\"*:<>?|";

bool valid_component(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  if (piece.size() > 1024) return false;
  const auto units = utf16_from_utf8(piece);
  if (!units || units->size() >= 256) return false;
  const char last = piece.back();
  if (last == ' ' || last == '.') return false;
  for (const char c : piece) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (forbidden_characters.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<PathComponents> split_native_path_components(std::string_view text) {
  PathComponents components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_path_separator(text[i])) continue;
    const std::string_view piece = text.substr(start, i - start);
    if (!valid_component(piece)) return std::nullopt;
    components.emplace_back(piece);
    start = i + 1;
  }
  return components;
}

std::optional<PathComponents> root_path_components(std::string_view root_path) {
  constexpr std::string_view extended_prefix = "\\\\?\\";
  std::string_view text = root_path;
  if (text.size() > 3 && text.starts_with(extended_prefix)) {
    text.remove_prefix(extended_prefix.size());
    if (text.size() < 3) return std::nullopt;
  } else if (text.size() < 3) {
    return std::nullopt;
  }
  if (!is_ascii_letter(text[0]) || text[1] != ':' || !is_path_separator(text[2])) return std::nullopt;
  const std::string_view rest = text.substr(3);
  if (rest.empty()) return std::nullopt;
  return split_native_path_components(rest);
}

std::optional<PathComponents> components_below_root(const PathComponents& root, std::u16string_view callback_path) {
  if (callback_path.empty() || callback_path.size() > 4096) return std::nullopt;
  const auto text = utf8_from_utf16(callback_path);
  if (!text || text->size() > 16384) return std::nullopt;
  const std::string_view t = *text;
  if (!t.starts_with('\\') || t.starts_with("\\\\")) return std::nullopt;
  if (is_path_separator(t.back())) return std::nullopt;
  if (t.find(':') != std::string_view::npos || t.find('/') != std::string_view::npos) return std::nullopt;
  auto components = split_native_path_components(t.substr(1));
  if (!components || components->size() <= root.size()) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) pairs.emplace_back((*components)[i], root[i]);
  if (components_differ_ignoring_case(pairs)) return std::nullopt;
  components->erase(components->begin(), components->begin() + static_cast<std::ptrdiff_t>(root.size()));
  return components;
}

std::optional<std::string> relative_path_under_root(const PathComponents& root, std::u16string_view callback_path) {
  const auto below = components_below_root(root, callback_path);
  if (!below) return std::nullopt;
  std::string joined;
  for (const auto& c : *below) {
    if (!joined.empty()) joined.push_back('\\');
    joined += c;
  }
  return joined;
}

bool components_differ_ignoring_case(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  for (const auto& [a, b] : pairs) {
    if (names_equal_ignore_case(a, b) != NameComparison::equal) return true;
  }
  return false;
}

}  // namespace velmora::windows
