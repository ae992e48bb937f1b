#pragma once

// What the task plan store proves about an echo's follow-up: a native
// acknowledgement still waiting that later work already covers, a rename
// that followed the content echo, and the completion of a file creation.
// Reads only.

#include <expected>
#include <optional>

#include "model/item_state/identity.h"

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A file update whose acknowledgement was never tried, or is blocked after
// tries, with no native effect in doubt; then a later save, a replacement
// at the proposal's destination or a completed replacement bind must cover
// it. A failed read is {load, sqlite}; the covering checks pass theirs on.
std::expected<bool, StoreError> has_pending_file_update_native_ack(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id);

// Exactly one rename or move of the object follows the content echo that
// the object's base records, and is the object's latest change; then its
// replacement must be accounted for. A failed read is {load, sqlite}.
std::expected<bool, StoreError> namespace_echo_after_content_echo(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);

// STAND-IN (fails closed): a creation's receipt, attempt, object and
// snapshot are not proven complete here yet: no.
std::expected<bool, StoreError> check_file_create_echo_completion(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);

// STAND-IN (fails closed): an acknowledged rename settling a created file
// is not proven yet: no.
std::expected<bool, StoreError> file_create_namespace_followup_settled(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id);

// Whether the replacement lanes from the update echo's object reach a
// settled file tail (or the bound candidate, when given), or the echo is
// wholly settled on its bound new object.
// STAND-IN (fails closed): the lane walk is not built yet: no.
std::expected<bool, StoreError> replacement_lane_walk_settled(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              const std::optional<LocalObjectId>& bound_candidate);

// Whether a file of the update echo's item waits for a remote echo. A failed
// read is {load, sqlite}.
std::expected<bool, StoreError> awaiting_echo_tail_exists(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id);

}  // namespace velmora::core
