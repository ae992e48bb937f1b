#pragma once

// The open-time check of observed local deletes: a store whose recorded
// deletes no longer hold is refused as a whole, nothing is repaired.

#include <expected>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Every scope still names its local object's identity, and a scope past
// "unresolved" has the observed delete it moved with. Any failure, a
// database one included, is {migration, incompatible_schema} without a code.
// STAND-IN (fails closed) for the observed delete rows themselves: their
// re-validation (journal event, members, covering plan, parent echo) is not
// built yet, so a store holding any is refused. Nothing writes them yet.
std::expected<void, StoreError> validate_observed_local_deletes(sql::Connection& conn);

}  // namespace velmora::core
