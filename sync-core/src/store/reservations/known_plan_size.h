#pragma once

// The size of a root's current task plan, once the plan knows it.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/collision_scan_activation.h"

namespace velmora::core {

// The generation and task count of the root's plan header when its count is
// known, checked against the rows of the plan's table. Read inside the
// caller's transaction (the table and its rows must agree), on its write
// path: a missing or unknown header is {write, sqlite} (without a code when
// SQLite reported nothing); a count the rows do not bear out, or a row of an
// intent no plan writes, is {write, invalid_stored_data}.
std::expected<KnownPlanSize, StoreError> load_known_plan_size(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
