#include "store/local_conflict_store/rooted_path_text.h"

#include "model/item_state/placement.h"

namespace velmora::core {

std::string_view word(RootedPathRefusal refusal) noexcept {
  switch (refusal) {
    case RootedPathRefusal::not_rooted: return "not_rooted";
    case RootedPathRefusal::trailing_separator: return "trailing_separator";
    case RootedPathRefusal::invalid_component: return "invalid_component";
  }
  return "unknown";
}

std::expected<std::vector<std::string>, RootedPathRefusal> parse_rooted_path_text(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::unexpected(RootedPathRefusal::not_rooted);
  std::vector<std::string> components;
  if (text.size() == 1) return components;
  if (text.back() == '/') return std::unexpected(RootedPathRefusal::trailing_separator);
  std::string_view rest = text.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (validate_name_component(PlacementPlatform::windows, piece)) {
      return std::unexpected(RootedPathRefusal::invalid_component);
    }
    components.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return components;
}

}  // namespace velmora::core
