#pragma once

// Releasing waiting operations and cancelling queued work in bulk: an
// operation whose latest attempt waits ("pending", "waiting_retry" or
// "blocked") becomes claimable only when released to "runnable", and remote
// invalidations end the queued placeholder and hydration work of an item or
// of a whole root. Also the lookups the placeholder planner uses. All run
// inside the caller's transaction and begin nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Moves the latest attempt to "runnable" through the release checks (no
// acknowledged mutation awaiting its echo, every dependency succeeded);
// from "blocked" the retry count starts again at 0. The upload of a conflict
// generation still held by its preservation, a local plan, and an attempt
// that is not waiting are "invalid_transition".
std::expected<void, StoreError> release_operation(StateStore& store, const RootKey& root_key,
                                                  const OperationId& operation_id);

// The same once every dependency has succeeded; before that it does nothing
// and answers the same as a release.
std::expected<void, StoreError> release_operation_if_ready(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id);

// Whether the namespace change the operation's echo expectation stands for
// was undone: its undo restoration was planned from that hand-off, relocated
// the same link at the expected item and revision, and its latest attempt
// succeeded under a lease.
std::expected<bool, StoreError> namespace_undo_completed(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id);
// The same on a bare connection, for the journal's start-up proof.
std::expected<bool, StoreError> namespace_undo_completed(sql::Connection& conn, const RootKey& root_key,
                                                         const OperationId& operation_id);

// "invalid_transition" unless the latest attempt is unfinished.
std::expected<void, StoreError> require_unfinished_latest_attempt(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);

struct PlaceholderTaskView {
  OperationDefinition definition;
  AttemptState latest_attempt_state = AttemptState::pending;
};

// The item's newest (by creation order) bound placeholder task whose single
// affected identity is the item, with its latest attempt's state.
std::expected<std::optional<PlaceholderTaskView>, StoreError> latest_placeholder_materialization_task(
    StateStore& store, const RootKey& root_key, std::string_view item_id);

// Cancels ("remote_metadata_invalidated") the unfinished latest attempt of
// every placeholder creation and hydration of the item, except a task that
// binds an existing resident file while the item's tree row is a tombstone:
// that task is what settles the tombstoned item. Returns how many.
std::expected<std::int64_t, StoreError> cancel_placeholder_hydration_attempts(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              std::string_view item_id);

// Cancels ("remote_session_reset") the unfinished latest attempt of every
// placeholder creation of the root other than a resident binding. Returns
// how many.
std::expected<std::int64_t, StoreError> cancel_attempts_for_remote_session_reset(StateStore& store,
                                                                                 const RootKey& root_key);

}  // namespace velmora::core
