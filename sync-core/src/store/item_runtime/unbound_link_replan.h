#pragma once

// Whether an item whose link lost its placeholder may have the link planned
// again for a given remote revision.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/planned_placeholder_task.h"

namespace velmora::core {

// Yes when the present file linked to the item in the task's scope holds
// content the service already has (its same-content proof), or when the
// item's previous placeholder was removed and fully settled and the planned
// task is the one the item's subtree cause at the expected revision produced
// (placeholder_position_matches_subtree_cause, checked against the link's
// `link_identity_generation` and the runtime state's `applied_revision`, the
// revision the removal was committed at). The proof is made over the item's
// present link, so for a link that is really unbound only the cause can
// allow it.
//
// A negative expected revision is the invalid-input failure; failures of the
// reads and of the proof are returned as they are.
std::expected<bool, StoreError> may_replan_unbound_link(StateStore& store, const RootKey& root_key,
                                                        const PlannedPlaceholderTask& task,
                                                        std::int64_t link_identity_generation,
                                                        std::int64_t applied_revision);

}  // namespace velmora::core
