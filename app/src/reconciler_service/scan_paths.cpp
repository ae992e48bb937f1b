#include "reconciler_service/scan_paths.h"

#include <string>
#include <vector>

namespace velmora::app {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  const bool verbatim = path.starts_with("\\\\?\\");
  auto separator = [verbatim](char c) { return c == '\\' || (!verbatim && c == '/'); };
  std::vector<std::string_view> parts;
  // A leading separator is a component of its own: "\a" is not "a".
  if (!path.empty() && separator(path.front())) parts.emplace_back(path.substr(0, 1));
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !separator(path[i])) continue;
    const std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || (piece == "." && !parts.empty())) continue;
    parts.push_back(piece);
  }
  return parts;
}

}  // namespace

bool matches_path_or_parent(std::string_view recorded, std::string_view candidate) {
  const auto want = components(candidate);
  auto have = components(recorded);
  if (want == have) return true;
  if (have.size() < 2) return false;  // no parent, or an empty one
  have.pop_back();
  return want == have;
}

}  // namespace velmora::app
