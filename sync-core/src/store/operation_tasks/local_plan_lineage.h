#pragma once

// How a local mutation plan stands to the plans around it: the plan it
// supersedes, the plan that superseded it, and the create it follows. These
// are the questions the open-time plan certification asks, answered by the
// task store's own supersession and namespace-after-create proofs. Reads
// only, inside the caller's transaction.

#include <expected>
#include <span>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the plan agrees with the plan it supersedes: true for a plan that
// supersedes nothing; otherwise the superseded task reads as an earlier plan
// of the same object, lane and generation, superseded by this plan alone,
// with the same dependencies, and cancelled before it ran (or its hand-off
// never went anywhere). `dependency_ids` are the task's own, sorted, at most
// 128. Failures are those of `check_plan_supersession_source`.
std::expected<bool, StoreError> plan_supersession_consistent(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             const EncodedPayload& plan,
                                                             std::span<const std::string> dependency_ids);

// Whether the plan was superseded before its first attempt ran and exactly
// one later plan carries it on, with disjoint events and the same
// dependencies. Failures are those of `check_superseding_plan`.
std::expected<bool, StoreError> plan_superseded_cleanly(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id, const EncodedPayload& plan,
                                                        std::span<const std::string> source_event_ids,
                                                        std::span<const std::string> dependency_ids);

// Whether the create and rename echoes a plan with a namespace-after-create
// follows came back in the recorded generation and revision; no for a plan
// without one. Failures are those of `namespace_after_create_chain_proven`.
std::expected<bool, StoreError> load_local_mutation_plan(StateStore& store, const RootKey& root_key,
                                                         const EncodedPayload& plan);

}  // namespace velmora::core
