#pragma once

// Whether the follow-up of an echoed mutation is recorded: a later save, a
// replacement, a pending acknowledgement, a rename or a deletion that
// explains why the local object, link, runtime state or tree item no longer
// look like the echo. Each decision asks its checks in a fixed order; the
// first yes ends it, the first failure ends it and is returned unchanged,
// and a gate's no ends it with no. Reads only, inside the caller's
// transaction.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

std::expected<bool, StoreError> echo_followup_pending(StateStore& store, const RootKey& root_key,
                                                      const OperationId& operation_id);

// For a file creation's echo; its last step asks `echo_followup_pending`
// about each later update of the created file, in sequence order.
std::expected<bool, StoreError> file_create_followup_pending(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);

}  // namespace velmora::core
