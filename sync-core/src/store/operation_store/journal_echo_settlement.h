#pragma once

// Closing an operation when the echo of its change comes back through the
// change feed. The echo code asks for it once the echo expectation is
// "echoed"; the journal proves from the store that the operation, its echo
// and the local observation journal line up, marks the latest attempt
// "succeeded" where it is not yet, settles the journal events the operation
// answered and releases the operations waiting for it. Everything runs
// inside the caller's transaction and begins or commits nothing; because a
// refusal can follow a write, the caller rolls back on every error.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_followup_settlement.h"
#include "store/operation_store/journal_mutation_failure.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Accepts a local mutation plan, a remote folder creation, rename, move or
// delete handed off from one, and an upload. `committed` with the latest
// attempt's number and `attempt_succeeded` when the operation closed;
// `unchanged` when its attempt is in no state the echo closes. A task of
// another kind, or a proof that does not hold, is "invalid_transition"; a
// negative number of the upload or lease "invalid_operation".
std::expected<OutcomeCommitResult, StoreError> settle_echoed_operation(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       std::int64_t now_unix_ms);

}  // namespace velmora::core
