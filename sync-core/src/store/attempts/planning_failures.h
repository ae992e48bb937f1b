#pragma once

// How the local planning routines report a failure that came from the store:
// a statement that failed inside the routine's work is `store` with the
// database's code; a refusal of a called store check (stored data that does
// not read, a proof that no longer holds) is `invalid_input`.

#include "model/operation/local_planning_failure.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline LocalPlanningFailure planning_read_failure(const sql::DatabaseError& e) {
  return LocalPlanningFailure{LocalPlanningFailureKind::store, e.sqlite_code(), StorePhase::inside_transaction, {}};
}

inline LocalPlanningFailure planning_failure_of(const StoreError& e) {
  if (!e.is_database()) return planning_failure(LocalPlanningFailureKind::invalid_input);
  return LocalPlanningFailure{LocalPlanningFailureKind::store, e.database.sqlite_code, StorePhase::inside_transaction,
                              {}};
}

}  // namespace velmora::core
