#pragma once

// What the observation journal proves about an echo whose local object was
// replaced or relocated: a completed bind with the echo's base, a relocated
// successor, the replacement that follows a namespace echo. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): no.
std::expected<bool, StoreError> find_completed_replacement_bind(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id);

// STAND-IN (fails closed): no.
std::expected<bool, StoreError> relocated_successor_followup(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);

// STAND-IN (fails closed) until the replacement lanes of the local
// observation journal are followed: no.
std::expected<bool, StoreError> find_namespace_echo_replacement(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id);

}  // namespace velmora::core
