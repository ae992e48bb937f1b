#pragma once

// A remote change that answers one of this client's own mutations but
// conflicts with the local state: the expectation is marked conflicted, and
// the local object and every journal entry that would otherwise go on to be
// planned or uploaded is blocked until reconciliation takes it over.

#include <cstdint>
#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Inside the caller's transaction. A still pending expectation becomes
// "conflicted" at `authoritative_revision`; the object (when dirty or awaiting
// its echo), the journal entries planned for the operation and the object's
// unplanned pending or coalesced entries become blocked, whatever the
// expectation's state was, so an echo that was already accepted still stops
// the object. Then the operation's attempt is handed to reconciliation. A
// statement that matches nothing is not a failure; a failing one is
// {write, sqlite}, and the hand-over's own failure is passed on.
std::expected<void, StoreError> block_conflicted_echo(StateStore& store, const RootKey& root_key,
                                                      const OperationId& operation_id,
                                                      const LocalObjectId& local_object_id,
                                                      std::int64_t authoritative_revision);

}  // namespace velmora::core
