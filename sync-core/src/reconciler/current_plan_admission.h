#pragma once

// Admitting the journal events a local plan was made from, as the plan's
// admission record names them, in one deferred transaction.

#include <expected>
#include <vector>

#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "reconciler/local_plan_admission.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The record must be for `root_key` (byte for byte) and carry the digest its
// own sources give; otherwise invalid input and nothing is read. Each source
// is admitted once however often the record lists it; the answer is the
// sources admitted, in the order of their first listing. A failed admission
// rolls back and is passed on; a failed commit is a store failure at commit
// and admits nothing.
std::expected<std::vector<AdmissionSource>, LocalPlanningFailure> admit_current_local_plan(
    StateStore& store, const RootKey& root_key, const CurrentLocalPlanAdmission& request);

}  // namespace velmora::core
