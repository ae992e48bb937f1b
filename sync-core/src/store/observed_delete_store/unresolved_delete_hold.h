#pragma once

// Whether an operation touches an item that a still-unresolved observed local
// delete covers: such work waits until the delete is resolved one way or the
// other.

#include <expected>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when an affected identity of the operation (and, for a local
// mutation plan on a linked lane, its stable item), or an ancestor of one
// within 128 levels, is the item of an "unresolved" observed delete scope,
// or when the walk up reaches 128 levels. Read-only, inside the caller's
// transaction.
std::expected<bool, StoreError> operation_under_unresolved_observed_delete(StateStore& store,
                                                                           std::string_view root_key,
                                                                           std::string_view operation_id);

// The same walk from one item.
std::expected<bool, StoreError> item_under_unresolved_observed_delete(StateStore& store, std::string_view root_key,
                                                                      std::string_view item_id);

}  // namespace velmora::core
