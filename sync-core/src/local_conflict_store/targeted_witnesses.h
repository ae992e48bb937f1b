#pragma once

// The connection's targeted conflict witnesses: the unlinked files a plan
// named as possible local conflicts. They are only valid for the plan that
// recorded them, so every new plan or finished collision plan starts empty.

#include <expected>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Empties the connection's witness table in a transaction of its own.
std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore& store);

}  // namespace velmora::core
