#pragma once

// Whether the parent a local object's placement names is exactly the linked,
// settled folder the engine expects, before an echo is bound or a local
// mutation admitted under it. A placement that does not read, or names
// another folder, is a plain no. Read only.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct ExpectedPlacementParent {
  std::string_view parent_item_id;
  std::string_view scope_id;
  RootTag registration_tag{};           // of the root's platform registration
  std::uint64_t authority_generation = 0;  // the root's active one
};

// `stable` is the placement whose stable parent is compared with the folder;
// `child` is read for the parent's key, the collision key and the component.
// Yes only when the child names a well-formed platform key in lower-case hex,
// a present linked folder under the expected registration holds that key,
// the component is a valid Windows name, and the folder is settled with the
// child's collision key continuing its own. A generation beyond the stored
// integer range is the store's out-of-range read failure; other failures are
// database failures at load.
std::expected<bool, StoreError> resolve_placement_parent_link(StateStore& store, const RootKey& root_key,
                                                              std::string_view stable, std::string_view child,
                                                              const ExpectedPlacementParent& expected);

}  // namespace velmora::core
