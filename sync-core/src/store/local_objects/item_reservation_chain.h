#pragma once

// Whether an item and every folder above it hold their names through their
// own namespace reservations, up to the scope's root item. Reads only.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the walk from the item up its parents (live rows of the scope,
// at most 129 read) reaches an item listed as the scope's root, every item
// before it holding an item-owned reservation of its own name under its
// parent. A missing or tombstoned row, a missing reservation or the step
// limit is false; a failing read is {load, sqlite}.
std::expected<bool, StoreError> item_reservation_chain_reaches_scope_root(StateStore& store, const RootKey& root_key,
                                                                          std::string_view scope_id,
                                                                          std::string_view item_id);

}  // namespace velmora::core
