#pragma once

// Chains of files replaced on disk by new files at the same place: whether
// the echoes behind a file update lead back to a given operation, and
// whether a replaced file's one bind obligation accounts for it. Read only,
// inside the caller's transaction.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when `target` is `start`, or when following from `start` the single
// earlier settled echo on the file each replaced (the echo whose answer the
// later upload was planned on) reaches `target`. Each step needs the
// current upload's source plan and a settled echo; two candidate earlier
// echoes, or none, answer no. The walk goes to ever lower sequences, so it
// ends. A failed read is {load, sqlite}; the checks' failures pass through.
std::expected<bool, StoreError> replacement_echo_chain_reaches(StateStore& store, const RootKey& root_key,
                                                               std::string_view target_operation_id,
                                                               std::string_view start_operation_id);

// True when the replaced file has exactly one bind obligation (pending,
// blocked or completed) whose upload was planned on the file's own base and
// whose new file took the echoed content as its base, that upload's source
// plan and mutation binding still hold, and the obligation still stands: a
// completed one satisfied end to end, an open one still bindable. A failed
// read is {load, sqlite}; a failing binding check is {load,
// invalid_stored_data}; other checks' failures pass through.
std::expected<bool, StoreError> replacement_bind_states_for_old_object(StateStore& store, const RootKey& root_key,
                                                                       const LocalObjectId& old_local_object_id);

}  // namespace velmora::core
