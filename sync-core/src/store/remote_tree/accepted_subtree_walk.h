#pragma once

// Whether the accepted remote subtree stages of a root still hold a row that
// a pass could apply now.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True at the first staged row of an accepted stage whose item is not busy
// with local work (`remote_item_apply_is_blocked`), false when every row
// waits or none is left. Rows are read in pages of 256 in (stage position,
// stage id, ordinal) order, each page after the last row of the one before,
// inside the caller's transaction. A failed read is {load, sqlite}.
std::expected<bool, StoreError> walk_accepted_subtree_rows(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
