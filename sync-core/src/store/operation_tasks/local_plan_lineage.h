#pragma once

// How a local mutation plan stands to the plans around it: the plan it
// supersedes, the plan that superseded it, and the create it follows. Reads
// only, inside the caller's transaction.

#include <expected>
#include <span>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the plan's dependencies agree with the plan it supersedes. A plan
// that supersedes nothing and waits on nothing is consistent.
// STAND-IN (fails closed): a superseding plan, or one with dependencies, is
// not proven yet: no.
std::expected<bool, StoreError> plan_supersession_consistent(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             const EncodedPayload& plan,
                                                             std::span<const std::string> dependency_ids);

// Whether the plan was superseded before its first attempt ran and its
// successor carries it on.
// STAND-IN (fails closed): the successor's consistency is not proven yet: no.
std::expected<bool, StoreError> plan_superseded_cleanly(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id, const EncodedPayload& plan,
                                                        std::span<const std::string> source_event_ids,
                                                        std::span<const std::string> dependency_ids);

// Whether the create and rename echoes a plan with a namespace-after-create
// follows came back in the recorded generation and revision.
// STAND-IN (fails closed): the create chain is not followed yet: no.
std::expected<bool, StoreError> load_local_mutation_plan(StateStore& store, const RootKey& root_key,
                                                         const EncodedPayload& plan);

}  // namespace velmora::core
