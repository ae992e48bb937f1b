#pragma once

// Whether planned work touches an item that lies under a local delete the
// store has observed but not yet resolved: such work must wait, since the
// item may be about to disappear with its folder.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The operation's affected identities (and the linked item of a local plan)
// checked up to 128 ancestors each; an unresolved observed delete on the way
// or a chain that reaches depth 128 answers yes. A task that is missing or
// whose identity list does not decode answers yes too: nothing proves it
// clear. A failing read is {load, sqlite}.
std::expected<bool, StoreError> affected_identity_under_observed_delete(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id);

// Stand-in: answers no. Proving a folder's observed delete needs the
// observed-delete membership pages, which do not exist yet; callers report
// the folder delete as not proven rather than refusing. Reads nothing.
std::expected<bool, StoreError> observed_folder_delete_proven(StateStore& store, const RootKey& root_key,
                                                              const EncodedPayload& plan);

}  // namespace velmora::core
