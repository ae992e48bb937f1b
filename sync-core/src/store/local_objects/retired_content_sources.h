#pragma once

// Clearing what earlier content updates of a local object left behind before
// a new bound update of it is planned.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "store/db/state_store.h"

namespace velmora::core {

// STAND-IN: answers done and changes nothing. Retiring the leftovers of
// superseded uploads needs the upload lineage reads, which do not exist yet;
// whatever they would retire stays in place, and the bound update's own
// checks (an earlier update still waiting or running) then refuse.
std::expected<void, LocalPlanningFailure> recover_retired_content_sources(StateStore& store, const RootKey& root_key,
                                                                          const LocalObjectId& local_object_id);

}  // namespace velmora::core
