#pragma once

// Yes-or-no questions about a relocation that a newer revision of its item
// overtook: may the object's base follow it to the relocation's revision on
// its own? Each is one read inside the caller's transaction; a failing read
// is the load failure.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the operation's task exists and no "refresh_resident_content"
// task of the root shares its plan id, source event ids, affected
// identities and expected revision (a missing expected revision matches a
// missing one). A missing operation answers no, so nothing is assumed
// about work that cannot be read.
std::expected<bool, StoreError> no_dependent_refresh_task(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id);

// Yes when moving the object's base to `revision` keeps its bound content:
// the object's base equals the item's runtime base, which is the bound,
// applied content (base revision not past the bound revision, which is the
// applied one; content version above 0; fingerprint and version equal to
// the base's); the base size, the current size and the attempt's leased
// logical size are `size`; the operation's task is "apply_remote_placement"
// expecting `revision`; and no refresh task depends on it (as
// `no_dependent_refresh_task`).
std::expected<bool, StoreError> relocation_keeps_bound_content(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& object_id, std::int64_t size,
                                                               std::int64_t revision, const OperationId& operation_id,
                                                               std::int64_t attempt_number);

}  // namespace velmora::core
