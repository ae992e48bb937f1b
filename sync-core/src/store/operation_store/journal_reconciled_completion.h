#pragma once

// Completing a mutation once its echo reconciled it: the attempt that waited
// for the echo succeeds, and the journal entries planned for the change are
// settled.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Inside the caller's transaction. The latest attempt of the operation must
// be blocked for reconciliation ("reconcile_mutation") or an untouched
// attempt 0; it becomes "succeeded" with no failure category and
// `completion_value` as its finish time. The journal entries planned by the
// operation's hand-off source (the operation itself when it was not handed
// off) move from "planned" or "suppressed" to "settled". An attempt in any
// other state is the journal failure "invalid_transition"; a negative
// completion value "invalid_operation"; a failing statement the journal's
// database failure.
std::expected<void, StoreError> complete_reconciled_mutation(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             std::int64_t completion_value);

}  // namespace velmora::core
