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
// planned. A plan that follows a create needs its planned link proven against
// the created item; that proof does not exist yet, so such a plan is answered
// not settled. A failing read is {load, sqlite}. Writes nothing.
std::expected<bool, StoreError> check_item_link_settled(StateStore& store, const RootKey& root_key,
                                                        const EncodedPayload& plan);

}  // namespace velmora::core
