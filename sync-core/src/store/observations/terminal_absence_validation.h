#pragma once

// The open-time check of terminal absences: each absence a scan recorded
// must agree with its object's terminal deletion facts, and the object's
// state now must be explained (its delete still pending, a completed and
// echoed delete proposal, the replacement lane that ended it, or for a file
// whose deletion stays pending behind that lane, its own update's receipt
// reconciled through the successor that settled the item). Reads only.

#include <expected>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A refused or undecodable row is {migration, incompatible_schema}; a failed
// read is {migration, sqlite}.
std::expected<void, StoreError> validate_terminal_absences(sql::Connection& conn);

}  // namespace velmora::core
