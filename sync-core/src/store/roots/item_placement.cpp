#include "store/roots/item_placement.h"

#include <optional>
#include <string>
#include <vector>

#include "store/remote_tree/item_reserved_path.h"
#include "store/roots/root_reads.h"

namespace velmora::core {
namespace {


constexpr std::size_t max_virtual_path_bytes = 4097;
constexpr std::size_t max_placement_components = 128;
constexpr std::size_t max_placement_bytes = 4096;

// Components joined by "/" within the placement limits.
class ComponentList {
 public:
  bool append(std::string part) {
    if (components_.size() >= max_placement_components) return false;
    joined_ += part.size() + (components_.empty() ? 0 : 1);
    if (joined_ > max_placement_bytes) return false;
    components_.push_back(std::move(part));
    return true;
  }
  const std::vector<std::string>& components() const noexcept { return components_; }

 private:
  std::vector<std::string> components_;
  std::size_t joined_ = 0;
};

// The names of a scope's virtual path: "/" or "/a/b" without a trailing
// slash, every name valid on Windows. Empty names between slashes are
// skipped.
bool append_virtual_path(ComponentList& list, std::string_view vp) {
  if (vp.empty() || vp.size() > max_virtual_path_bytes || vp.front() != '/') return false;
  if (vp.size() == 1) return true;
  if (vp.back() == '/') return false;
  std::string_view rest = vp.substr(1);
  while (true) {
    const auto cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      if (validate_name_component(PlacementPlatform::windows, part)) return false;
      if (!list.append(std::string(part))) return false;
    }
    if (cut == std::string_view::npos) return true;
    rest = rest.substr(cut + 1);
  }
}

std::optional<SerializedPlacement> placement_of(StateStore& store, std::string_view root_key,
                                                std::string_view scope_id, std::string_view item_id) {
  auto reserved = resolve_item_reserved_path(store, root_key, scope_id, item_id);
  if (!reserved) return std::nullopt;
  auto path = load_scope_virtual_path(store.connection(), root_key, scope_id);
  if (!path) return std::nullopt;
  ComponentList list;
  if (!append_virtual_path(list, *path)) return std::nullopt;
  for (std::string& name : *reserved) {
    if (!list.append(std::move(name))) return std::nullopt;
  }
  auto placement = placement_from_component_list(PlacementPlatform::windows, list.components());
  if (!placement) return std::nullopt;
  return std::move(*placement);
}

}  // namespace

std::expected<SerializedPlacement, StoreError> resolve_item_placement(StateStore& store, std::string_view root_key,
                                                                      std::string_view scope_id,
                                                                      std::string_view item_id) {
  auto placement = placement_of(store, root_key, scope_id, item_id);
  if (!placement) return std::unexpected(StoreError::invalid_input("item placement cannot be resolved"));
  return std::move(*placement);
}

}  // namespace velmora::core
