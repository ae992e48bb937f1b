#pragma once

// The bootstrap's staging tables of a root (`bootstrap_tree_items`,
// `bootstrap_scopes`, `bootstrap_tasks`), emptied when a bootstrap starts
// afresh or is given up.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Deletes the root's staged tree items, scopes and tasks in one transaction.
std::expected<void, StoreError> clear_bootstrap_rows_for_root(StateStore& store, const RootKey& root_key);

// As above, first registering the root in `sync_roots` when it is not yet
// there, so a first bootstrap can stage under it.
std::expected<void, StoreError> reset_bootstrap_staging(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
