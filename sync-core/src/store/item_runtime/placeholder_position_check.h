#pragma once

// Whether a placeholder task that a subtree cause produced may bind an item's
// unbound link again, after the item's previous placeholder was removed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The facts of the planned placeholder task the check looks at.
struct PlaceholderTaskFacts {
  std::string_view task_id;
  std::span<const std::string> causes;
  std::string_view scope_id;
  std::string_view item_id;
  std::int64_t placeholder_revision = 0;  // the remote revision the placeholder shows
};

// Yes only when all hold:
// - the item is not busy with local work (remote_item_apply_is_blocked);
// - the item's remote cause at `placeholder_revision` carries a placeholder
//   position P;
// - the task's only cause is "remote-change:P" and its id ends with
//   ":subtree:P", i.e. it is exactly the task that cause produced;
// - the item's removal was committed at `revision` under
//   `identity_generation` and nothing of it is left unsettled
//   (tombstoned_placeholder_link_reusable).
// Read-only, inside the caller's transaction. A blank or over-long key or a
// negative placeholder revision is the invalid-input failure; a database
// failure is a load failure.
std::expected<bool, StoreError> placeholder_position_matches_subtree_cause(StateStore& store,
                                                                          const RootKey& root_key,
                                                                          const PlaceholderTaskFacts& task,
                                                                          std::int64_t identity_generation,
                                                                          std::int64_t revision);

}  // namespace velmora::core
