#pragma once

// The journal's side of the reconciler's commit steps that have no writer of
// their own: an executor's report committed in a transaction of its own, and
// the question whether an operation still waits for a file update echo.

#include <expected>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_attempt_outcome.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The report of an attempt the reconciler held in flight, committed as
// `commit_attempt_outcome` commits it, in one transaction: a refusal rolls
// everything back.
std::expected<OutcomeCommitResult, StoreError> commit_in_flight_outcome(StateStore& store, const RootKey& root_key,
                                                                        const AttemptOutcome& outcome);

// Whether the operation has a file update echo expectation under the root's
// active authority generation (one of an earlier generation does not count).
// Reads only; inside the caller's transaction when there is one.
std::expected<bool, StoreError> has_active_file_update_echo(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id);

}  // namespace velmora::core
