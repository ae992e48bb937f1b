#pragma once

// Whether the name a local create plan asked for is still held for it: the
// reservation the planner recorded must stand before the create is sent.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/dispatch_failure.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/item_runtime/reservation_parent.h"

namespace velmora::core {

// The parent folder is live in an owner or collaborator scope, the local
// object holds the slot (scope, parent, collision key) with the selected
// name (the slot is unique, so no other owner holds the key), and the plan's
// reservation binding digest is recorded for the plan. Anything else is
// `not_ready`; a failing read is `store`. Reads only.
std::expected<void, DispatchFailure> check_local_mutation_reservation(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id,
                                                                      const EncodedPayload& plan,
                                                                      const LocalObjectId& local_object_id,
                                                                      const ReservationParent& parent);

}  // namespace velmora::core
