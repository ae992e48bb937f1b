#pragma once

// Whether a root may be treated as settled: it is the registry's current
// root, no root is half-way through a phase change, and every root switched
// away from left no unfinished work behind.

#include <expected>

#include "model/operation/identifier.h"
#include "store/root_switch_store/root_switch_error.h"
#include "store/db/state_store.h"

namespace velmora::core {

// True when unsettled. No registry is settled. A root that is not the
// current entry, or whose current entry carries a normal disconnect, is
// unsettled without looking at any work table; so is any registry with a
// retirement or disconnect in progress. Read-only, on the caller's
// connection without a transaction of its own. The current root's own rows
// are not examined.
std::expected<bool, RootSwitchStoreError> root_has_unsettled_attempts(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
