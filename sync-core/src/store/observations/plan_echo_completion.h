#pragma once

// What the observation journal proves about the echoes a local plan leans
// on: a completed echo response, and a namespace source planned without a
// base. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the operation's echo response is complete: echoed onto a clean,
// identical object, carried on by later saves of the same chain, or
// reconciled with a stable snapshot and a settled journal entry.
// STAND-IN (fails closed) until the local observation journal's proof is
// built: no.
std::expected<bool, StoreError> check_echo_response_completion(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id);

// Whether the operation is a certified namespace hand-off source under the
// newest retained authority generation, for plans without a base.
// STAND-IN (fails closed) until the local observation journal's proof is
// built: no.
std::expected<bool, StoreError> baseless_namespace_source_certified(StateStore& store, const RootKey& root_key,
                                                                    const OperationId& operation_id);

}  // namespace velmora::core
