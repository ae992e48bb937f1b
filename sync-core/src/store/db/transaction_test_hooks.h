#pragma once

// Test hook of the connection layer, kept out of sql.h: the next ROLLBACK of
// a Transaction on `conn` (on this thread) fails with an I/O error and leaves
// the connection inside the transaction, as a disk that refuses the rollback
// journal would.

#include "store/db/sql.h"

namespace velmora::core::sql {

void fail_next_rollback_for_testing(const Connection& conn) noexcept;

}  // namespace velmora::core::sql
