#pragma once

#include <expected>
#include <string_view>

#include "model/item_state/placement.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Where the item sits under the sync root: its scope's virtual path followed
// by the item's reserved path, every component checked under the Windows
// name rules. A missing scope, a malformed virtual path, an unresolvable
// reserved path or a result over 128 components or 4096 joined bytes is the
// invalid-input failure. Runs inside the caller's transaction.
std::expected<SerializedPlacement, StoreError> resolve_item_placement(StateStore& store, std::string_view root_key,
                                                                      std::string_view scope_id,
                                                                      std::string_view item_id);

}  // namespace velmora::core
