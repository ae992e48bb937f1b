#include "store/attempts/placement_parent_link.h"

#include <utility>
#include <optional>

#include "model/item_state/placement.h"
#include "model/item_state/platform_key_hex.h"
#include "store/local_conflict_store/parent_folder_link.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/identifier.h"
#include "store/reservations/parent_folder_settlement.h"

namespace velmora::core {

std::expected<bool, StoreError> resolve_placement_parent_link(StateStore& store, const RootKey& root_key,
                                                              std::string_view stable, std::string_view child,
                                                              const ExpectedPlacementParent& expected) {
  auto texts = read_echo_placement_texts(child);
  if (!texts || !is_sized_text(texts->parent_platform_key) || !is_sized_text(texts->collision_key) ||
      !is_sized_text(texts->component)) {
    return false;
  }
  auto parent_key = parse_platform_key_hex(texts->parent_platform_key);
  if (!parent_key) return false;

  auto link = load_parent_folder_link(store, root_key, *parent_key);
  if (!link) return std::unexpected(std::move(link.error()));
  if (!*link) return false;
  auto identity = parse_placeholder_identity_blob(**link);
  if (!identity || identity->root_tag != expected.registration_tag) return false;

  auto component = placement_from_single_component(PlacementPlatform::windows, texts->component);
  if (!component) return false;
  return parent_folder_is_settled(store, root_key,
                                  SettledParentQuestion{stable, child, expected.parent_item_id, expected.scope_id,
                                                        component->collision_key, expected.authority_generation});
}

}  // namespace velmora::core
