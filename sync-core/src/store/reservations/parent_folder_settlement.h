#pragma once

// Whether the folder a placement names as its stable parent is completely at
// rest: linked, validated, applied at its tree revision, and with no work of
// any kind still open on it. Only then may a child be trusted to sit under
// the remote folder the engine expects. Read only.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct SettledParentQuestion {
  std::string_view named_by;           // a placement whose stable parent names the folder
  std::string_view child;              // the child's placement
  std::string_view parent_item_id;
  std::string_view scope_id;
  std::string_view child_collision;    // the child component's collision key
  // The root's active one; beyond the stored integer range the bind fails.
  std::uint64_t authority_generation = 0;
};

// Yes when the folder object with the stable parent's lower-case hex key and
// creation time (a platform directory) is present and clean, linked to the
// parent item in the scope with a present link of the same identity and
// generation, validated at its USN, with an 8-byte journal id; its runtime
// state active, clean, conflict-free, placeholder present, nothing pending;
// its tree item a live folder at the applied revision named as its
// placement's component; the child's collision key is the folder's followed
// by "/" and the child's; and the folder has no open journal entry,
// uncompleted proposal, unechoed echo, unacknowledged native echo, stable
// snapshot, replacement lane or terminal deletion facts. A failed read is
// {load, sqlite}.
std::expected<bool, StoreError> parent_folder_is_settled(StateStore& store, const RootKey& root_key,
                                                         const SettledParentQuestion& question);

}  // namespace velmora::core
