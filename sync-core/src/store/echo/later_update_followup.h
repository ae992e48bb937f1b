#pragma once

// Whether a settled file-update echo is continued by later saves of the same
// file, each planned from the previous one's answer, up to one that is
// itself settled or otherwise accounted for; and whether a creation's
// receipt is consistent once an exact unplanned rename is allowed. Reads
// only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Later saves within 16 change sequences of the echo, at most 16 steps. With
// `allow_missing_object` a save still waiting for its acknowledgement counts
// as settled when its snapshot continues the previous one's identity. A
// failing walk statement is {migration, sqlite}; the called proofs pass
// theirs on.
std::expected<bool, StoreError> later_update_echo_followup(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id, bool allow_missing_object);

// True when the store's receipt consistency proof certifies the receipt of
// this operation once an exact unplanned rename or move after the upload is
// allowed (the placement itself is not relaxed). A failing statement is
// {migration, sqlite}.
std::expected<bool, StoreError> create_echo_unplanned_namespace_receipt(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id);

}  // namespace velmora::core
