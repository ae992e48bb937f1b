#pragma once

// Whether a sync root is still anchored at the directory a local object's
// placement names as its root anchor.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the root's active authority generation has the root directory
// identity whose lower-case hex is `root_directory_hex` and carries
// `root_tag`. A moved or re-created root directory, or a new root tag, is no.
// Read-only; a failing read is the load failure.
std::expected<bool, StoreError> root_anchor_is_current(StateStore& store, const RootKey& root_key,
                                                       std::string_view root_directory_hex, const RootTag& root_tag);

}  // namespace velmora::core
