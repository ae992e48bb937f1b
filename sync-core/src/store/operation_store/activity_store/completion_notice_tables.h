#pragma once

// The connection-private tables a completion notice cycle keeps its state in:
// `completion_notification_pending` (the operations the notice waits for) and
// `completion_notification_files` (the items it will report). They live in
// the temp schema, so they vanish with the connection and no two sync runs
// see each other's cycle.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Creates both tables when missing; a repeated call is harmless. Beginning a
// notice cycle runs it first.
std::expected<void, StoreError> create_completion_notification_tables(StateStore& store);

// Creates the items table when missing and forgets the root's collected
// items; the pending set is neither created nor touched. No transaction of
// its own: when the delete fails the created table stays.
std::expected<void, StoreError> reset_completion_notification_files(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
