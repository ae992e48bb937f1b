#include "store/item_runtime/unbound_link_replan.h"

#include "store/item_runtime/placeholder_position_check.h"

namespace velmora::core {

std::expected<bool, StoreError> may_replan_unbound_link(StateStore& store, const RootKey& root_key,
                                                        const PlannedPlaceholderTask& task,
                                                        std::int64_t link_identity_generation,
                                                        std::int64_t applied_revision) {
  if (task.expected_revision < 0) return std::unexpected(StoreError::invalid_input("expected revision below zero"));

  // STAND-IN: the same-content proof of the item is not built; it never
  // allows a re-plan, so only the subtree cause below can.

  const PlaceholderTaskFacts facts{task.definition.operation_id(), task.definition.source_event_ids(), task.scope_id,
                                   task.item_id, task.expected_revision};
  return placeholder_position_matches_subtree_cause(store, root_key, facts, link_identity_generation,
                                                    applied_revision);
}

}  // namespace velmora::core
