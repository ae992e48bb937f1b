#include "store/roots/item_placement.h"

#include <string>
#include <vector>

#include "store/remote_tree/item_reserved_path.h"

namespace velmora::core {
namespace {

constexpr std::string_view virtual_path_sql = "SELECT virtual_path FROM sync_scopes WHERE root_key=?1 AND scope_id=?2";

constexpr std::size_t max_virtual_path_bytes = 4097;
constexpr std::size_t max_placement_components = 128;
constexpr std::size_t max_placement_bytes = 4096;

StoreError unresolvable() { return StoreError::invalid_input("item placement cannot be resolved"); }

}  // namespace

std::expected<SerializedPlacement, StoreError> resolve_item_placement(StateStore& store, std::string_view root_key,
                                                                      std::string_view scope_id,
                                                                      std::string_view item_id) {
  auto reserved = resolve_item_reserved_path(store, root_key, scope_id, item_id);
  if (!reserved) return std::unexpected(unresolvable());
  auto path = store.connection().query_single_row(virtual_path_sql, {root_key, scope_id},
                                                  [](const sql::Row& row) { return row.text(0); });
  if (!path) return std::unexpected(unresolvable());
  const std::string& vp = *path;
  if (vp.empty() || vp.size() > max_virtual_path_bytes || vp.front() != '/') return std::unexpected(unresolvable());
  if (vp.size() > 1 && vp.back() == '/') return std::unexpected(unresolvable());

  std::vector<std::string> components;
  std::size_t joined = 0;
  auto append = [&](std::string part) {
    if (components.size() >= max_placement_components) return false;
    joined += part.size() + (components.empty() ? 0 : 1);
    if (joined > max_placement_bytes) return false;
    components.push_back(std::move(part));
    return true;
  };
  if (vp.size() > 1) {
    std::string_view rest = std::string_view(vp).substr(1);
    while (true) {
      const auto cut = rest.find('/');
      std::string_view part = rest.substr(0, cut);
      if (!part.empty()) {
        if (validate_name_component(PlacementPlatform::windows, part)) return std::unexpected(unresolvable());
        if (!append(std::string(part))) return std::unexpected(unresolvable());
      }
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 1);
    }
  }
  for (std::string& name : *reserved) {
    if (!append(std::move(name))) return std::unexpected(unresolvable());
  }
  auto placement = placement_from_component_list(PlacementPlatform::windows, components);
  if (!placement) return std::unexpected(unresolvable());
  return std::move(*placement);
}

}  // namespace velmora::core
