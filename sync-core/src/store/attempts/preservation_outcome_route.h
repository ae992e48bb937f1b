#pragma once

// The reconciler's entry for the outcome of a preservation work step: it
// answers what needs no store itself and hands everything else to the
// preservation commit.

#include <expected>

#include "model/digest.h"
#include "store/conflicts/preservation_outcome_commit.h"
#include "store/db/state_store.h"

namespace velmora::core {

// An outcome of another reconciler run is `instance_mismatch`. A step of a
// registration or finalization request that was not performed reports only
// the platform's status of its native step: statuses 0, 1 and 2 are answered
// at once with the empty report of disposition 6, 7 or 8 and nothing
// written; another status is the commit's `store` failure (without a
// database code). Every other outcome is the commit's answer.
std::expected<PreservationOutcomeReport, PreservationOutcomeError> route_preservation_work_outcome(
    StateStore& store, const Digest32& run_binding, const PreservationWorkOutcome& outcome);

}  // namespace velmora::core
