#pragma once

// Whether the platform link of the item a local mutation plan is tied to is
// in the state the plan expects.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// An unlinked plan: settled exactly when it does not follow a create. A
// linked plan that does not follow a create: settled unless the link is still
// planned. A plan that follows a create is settled only while its link is
// still planned, the create chain it follows is confirmed, and the planned
// link matches the item the create produced
// (`planned_link_matches_plan_item`); a failure of the chain's proof passes
// unchanged. A failing read is {load, sqlite}. Writes nothing.
std::expected<bool, StoreError> check_item_link_settled(StateStore& store, const RootKey& root_key,
                                                        const EncodedPayload& plan);

// The last step for a confirmed plan that follows a create: the plan's item
// still holds the planned link of the created item at the plan's
// predecessor echo revision. A revision beyond the store's integers is
// {load, invalid_stored_data}; a plan without a linked lane or without a
// create to follow answers no.
std::expected<bool, StoreError> planned_link_matches_plan_item(StateStore& store, const RootKey& root_key,
                                                               const EncodedPayload& plan);

}  // namespace velmora::core
