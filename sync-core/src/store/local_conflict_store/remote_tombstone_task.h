#pragma once

// Whether an item's apply-remote-tombstone task may still remove its local
// file on the same link.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes only when the stored task is the planned bootstrap-absence removal of
// the item at `revision` (find_matching_operation_task) and, in the same
// read, still stands: the item's scope is "owner" or "collaborator"; its
// runtime state has the tombstone pending at `revision`, is clean, without
// conflict and with the placeholder present; the item has no tree row at
// all; no other unfinished remote-apply checkpoint of the item exists; the
// scope's root folder is live in the tree; the root's active authority tag is
// its Windows registration tag; and either the task's generation is the
// bootstrap baseline's, or the task's own removal already started under a
// lease that targets that tag.
//
// A negative revision is invalid input; task columns that do not decode are
// invalid stored data; a failing read is a {load, sqlite} failure. Runs
// inside the caller's transaction, writes nothing.
std::expected<bool, StoreError> load_eligible_remote_tombstone_task(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id,
                                                                   const OperationId& operation_id,
                                                                   std::int64_t revision);

}  // namespace velmora::core
