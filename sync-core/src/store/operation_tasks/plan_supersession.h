#pragma once

// A local mutation plan may supersede an earlier plan of the same object
// that had not started: the earlier task was cancelled as superseded, and the
// new plan records it (and the mutation it had handed off to, if any). When
// the store is opened every plan that records a supersession is checked
// against its source here; a no makes the caller refuse the store. Reads
// only.

#include <expected>
#include <span>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True for a plan without a supersession, and for one whose superseded
// source is the same object's earlier plan, superseded by this plan alone,
// with the same dependencies, that was cancelled before it ran (or whose
// hand-off never went anywhere). `dependencies` are the task's own, sorted,
// at most 128. Failing reads are {migration, sqlite}; undecodable stored
// documents and generations beyond 64 signed bits {migration,
// incompatible_schema}.
std::expected<bool, StoreError> check_plan_supersession_source(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               const EncodedPayload& plan,
                                                               std::span<const std::string> dependencies);

// The superseded task `superseded_operation_id` (plan `superseded`, events
// `superseded_events`) was cancelled before it ran and exactly one plan that
// starts after it supersedes it, with disjoint events and the same
// dependencies. Failures as above.
std::expected<bool, StoreError> check_superseding_plan(StateStore& store, const RootKey& root_key,
                                                       std::string_view superseded_operation_id,
                                                       const EncodedPayload& superseded,
                                                       std::span<const std::string> superseded_events,
                                                       std::span<const std::string> dependencies);

}  // namespace velmora::core
