#pragma once

// Throwing away a root's staged local collision scan before a fresh
// collision pass: its projection rows go and the staging columns of the root
// are reset; the active scan is left as it is.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Succeeds alike whether a staged scan existed, and for a root without a
// `sync_roots` row.
std::expected<void, StoreError> clear_staged_collision_scan(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
