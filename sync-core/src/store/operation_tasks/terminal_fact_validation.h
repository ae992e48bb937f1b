#pragma once

// The open-time check of terminal deletion facts: every stored fact must be
// well formed, its digest must recompute, and something in the store must
// justify the deletion it records (the object unchanged since, an echoed
// delete, a proven folder delete, a restoration that put the object back, a
// cancelled folder delete, or the parent's echoed observed delete). Reads
// only; any fact without a justification refuses the store.

#include <expected>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A refused or undecodable row is {migration, incompatible_schema}; a failed
// page, echo or restoration read is {migration, sqlite}; the failures of the
// other stores' proofs are passed on as they come.
std::expected<void, StoreError> validate_terminal_deletion_fact_rows(sql::Connection& conn);

}  // namespace velmora::core
