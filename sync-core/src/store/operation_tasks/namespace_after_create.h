#pragma once

// A rename or move of a new item made before its create echoed is planned
// with the create it follows and the earlier plan whose echo it builds on.
// Before the engine relies on such a plan it proves the chain of plans back,
// echo by echo, to a create that really happened; these reads do that, derive
// what a further namespace change after the create needs, and look up a
// planned create-placeholder task. All read only, inside the caller's
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the plan's namespace-after-create chain leads through at most 16
// plans, each echoed at a falling revision, to an unlinked create that
// echoed. A failing read is {load, sqlite}, an undecodable plan {load,
// incompatible_schema}, a sequence or revision beyond 64 signed bits {load,
// invalid_stored_data}.
std::expected<bool, StoreError> namespace_after_create_chain_proven(StateStore& store, const RootKey& root_key,
                                                                    const EncodedPayload& plan);

struct LocalMutationPlanContext {
  NamespaceAfterCreateV1 namespace_after_create;  // for the plan that follows this one
  std::optional<std::string> create_placeholder_operation_id;
};

struct PlanContextQuery {
  LocalObjectId local_object_id;
  LocalMutationLaneV1 lane;
  std::int64_t identity_generation = 0;
  std::int64_t sequence_bound = 0;  // the plan must end below it
  std::int64_t authority_generation = 0;
  bool allow_running = false;  // a create-placeholder task already running may be held on to
};

// The context a further namespace change after the plan's create needs, or
// none when the plan is not a proven, echoed namespace plan of that object.
// Undecodable plans are {load, incompatible_schema}; a successor that cannot
// be recorded is {load, invalid_stored_data}; reads fail {load, sqlite}.
std::expected<std::optional<LocalMutationPlanContext>, StoreError> resolve_local_mutation_plan_context(
    StateStore& store, const RootKey& root_key, const OperationId& plan_operation_id, const PlanContextQuery& query);

// The root's plan of this generation holds a create-placeholder task of this
// id. A negative generation is {load, invalid_stored_data}.
std::expected<bool, StoreError> check_create_placeholder_planned(StateStore& store, const RootKey& root_key,
                                                                 std::int64_t plan_generation,
                                                                 std::string_view task_id);

}  // namespace velmora::core
