#pragma once

// Whether a remote change of an item has to wait because the item is still
// busy with local work.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True while any of these holds for the item:
// - an echo expectation naming it is still "pending" (unless a directory
//   delete that has echoed cancelled it before it ran);
// - an echo expectation naming it has a native acknowledgement that is not
//   "acknowledged";
// - a replacement bind obligation of it is "pending" or "blocked";
// - a create_placeholder task binding an existing resident file to it (its
//   only affected identity) has a latest attempt that has not succeeded.
// One read inside the caller's transaction; a database failure is a load
// failure.
std::expected<bool, StoreError> remote_item_apply_is_blocked(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id);

}  // namespace velmora::core
