#include "model/change/stored_item_state.h"

#include <utility>

namespace velmora::core {

std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> item_state_from_stored_facts(StoredItemFacts facts) {
  ItemRuntimeFactsParts parts;
  parts.scope_id = std::move(facts.scope_id);
  parts.readiness.passed = {true, true, true};
  parts.applied_revision = facts.applied_revision;
  // The feed's counters have no stored counterpart; they only have to be set.
  parts.counters = {1, 1, 1};
  parts.context_value = facts.local_change_sequence;
  if (facts.link) {
    if (facts.link->identity_generation == 0) return std::unexpected(ItemRuntimeFactsError::ZeroCounter);
    parts.link = *facts.link;
  }
  parts.kind = facts.folder ? RemoteItemKind::folder : RemoteItemKind::file;
  parts.placeholder_present = facts.placeholder_present;
  parts.content_presence = facts.content_presence;
  parts.stored = std::move(facts.stored);
  return build_item_runtime_facts(facts.item_id, std::move(parts));
}

}  // namespace velmora::core
