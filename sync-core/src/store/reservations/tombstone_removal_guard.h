#pragma once

// Whether an item's remote removal has been committed so completely that its
// unbound link may carry a new placeholder.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when all of these hold for the item of the scope:
// - its runtime state is "tombstoned", placeholder "missing", "clean", with
//   no conflict, at `identity_generation`;
// - its link is "unbound" at `identity_generation`;
// - a "remove_same_link" checkpoint for that link token and generation at
//   `revision` reached "writer_committed" without a terminal disposition,
//   and its attempt succeeded;
// - no local object of the item is left other than "replaced" ones, no other
//   checkpoint of the item is unfinished, and no platform task of the item
//   alone has a latest attempt still to run or running.
// Read-only, inside the caller's transaction; a database failure is a load
// failure.
std::expected<bool, StoreError> tombstoned_placeholder_link_reusable(StateStore& store, const RootKey& root_key,
                                                                     std::string_view item_id,
                                                                     std::string_view scope_id,
                                                                     std::int64_t identity_generation,
                                                                     std::int64_t revision);

}  // namespace velmora::core
