#pragma once

// Giving up the pending replacement bind of a file that has itself been
// replaced or changed again: once a newer object carries the chain, moving
// the link to the older one would only be undone.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace bind_supersession_sql {
// ?1 root, ?2 the new local object: its pending obligation that was never
// attempted or only failed because the file was in use.
inline constexpr std::string_view supersedable_bind_operation =
    "SELECT file_update_operation_id FROM local_replacement_bind_obligations WHERE root_key=?1"
    " AND new_local_object_id=?2 AND state='pending'"
    " AND ((attempt_count=0 AND failure_category IS NULL) OR (attempt_count>0 AND failure_category='file_in_use'))"
    " ORDER BY file_update_operation_id LIMIT 1";
// ?1 root, ?2 the file-update operation.
inline constexpr std::string_view mark_superseded =
    "UPDATE local_replacement_bind_obligations SET state='superseded',failure_category=NULL WHERE root_key=?1"
    " AND file_update_operation_id=?2 AND state='pending'"
    " AND ((attempt_count=0 AND failure_category IS NULL) OR (attempt_count>0 AND failure_category='file_in_use'))";
}  // namespace bind_supersession_sql

// Supersedes the object's pending obligation when its chain has a proven tail;
// otherwise changes nothing. Runs in the caller's transaction; a failed read
// is {load, sqlite}, a failed update {write, sqlite}; the tail check's
// failures pass through.
std::expected<void, StoreError> supersede_pending_bind_obligations(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& new_local_object_id);

}  // namespace velmora::core
