#pragma once

// An item's current state rebuilt from what the store holds for it, in the
// form the remote-apply planner decides from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"

namespace velmora::core {

struct StoredItemFacts {
  std::string_view item_id;
  bool folder = false;
  bool placeholder_present = false;
  ContentPresence content_presence = ContentPresence::online_only;
  std::uint64_t applied_revision = 0;
  std::uint64_t local_change_sequence = 0;
  std::optional<PlatformLinkFacts> link;  // none: the item has no platform link
  std::string scope_id;
  StoredTreeValues stored;
};

// The state is that of a clean, active item with no conflict whose readiness
// checks all passed: the stored rows carry no hold of their own, and whatever
// holds the item back is decided by the caller before it asks. The local
// change sequence travels as the state's context value. A link must have a
// generation above 0. Refusals are those of `build_item_runtime_facts`.
std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> item_state_from_stored_facts(StoredItemFacts facts);

}  // namespace velmora::core
