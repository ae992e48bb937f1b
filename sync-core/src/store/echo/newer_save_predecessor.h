#pragma once

// The earlier upload of the same file that a newer save may follow instead
// of racing it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "operation/local_planning_failure.h"
#include "store/db/state_store.h"

namespace velmora::core {

struct NewerSavePredecessor {
  std::optional<std::string> operation_id;
  bool same_sequence = false;  // the predecessor is a stale save of the same sequence
};

// STAND-IN (fails closed): proving an earlier upload eligible needs the walk
// along the replacement lineage, which does not exist yet. Until then a
// negative sequence is `invalid_input`, and so is any earlier content update
// of the same item still waiting for its response, since a new upload must
// not race it; with none the answer is no predecessor. Reads only.
std::expected<NewerSavePredecessor, LocalPlanningFailure> find_newer_save_predecessor(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence);

}  // namespace velmora::core
