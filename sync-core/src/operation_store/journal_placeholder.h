#pragma once

// The operation journal's reads and writes around a placeholder's
// create_placeholder task: finding the item's newest bound task, checking
// that a task is still unfinished, cancelling superseded placeholder and
// hydration attempts, and releasing a new task once its dependencies are
// done. They run inside the caller's transaction and begin nothing; every
// failure is a journal failure whose category is the journal's own word.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "operation/definition.h"
#include "operation/vocabulary.h"
#include "operation_store/journal_error.h"
#include "operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A stored create_placeholder task rebuilt from its row, with the state of
// its latest attempt (none when it has no attempt row).
struct StoredPlaceholderTask {
  std::string plan_id;
  OperationDefinition definition;
  std::optional<AttemptState> latest_attempt_state;
};

// The item's newest (by created_order) create_placeholder task whose payload
// is in the bound PlaceholderMaterialization form and whose single affected
// identity is the item; none when there is no such task. A row that does not
// rebuild into a valid definition is "invalid_stored_data".
std::expected<std::optional<StoredPlaceholderTask>, StoreError> find_latest_placeholder_task(
    StateStore& store, std::string_view root_key, std::string_view item_id);

// Succeeds when the operation's latest attempt is pending, runnable, running,
// waiting_retry or blocked; anything else (no attempt included) is the
// journal failure "invalid_transition".
std::expected<void, StoreError> check_latest_attempt_unfinished(StateStore& store, std::string_view root_key,
                                                                std::string_view operation_id);

// Cancels ("cancelled", "remote_metadata_invalidated", no retry time) the
// unfinished latest attempt of every create_placeholder and hydrate_range
// task of the root whose single affected identity is the item. A task that
// binds an existing resident file is left alone while the item's tree row is
// a tombstone: that task is what settles the tombstoned item. Returns the
// number of attempts cancelled.
std::expected<std::int64_t, StoreError> cancel_placeholder_hydration_attempts(StateStore& store,
                                                                              std::string_view root_key,
                                                                              std::string_view item_id);

// Moves the operation's latest attempt from pending to runnable when none of
// its prerequisites has a latest attempt other than succeeded. Returns
// whether it moved.
std::expected<bool, StoreError> release_operation_if_ready(StateStore& store, std::string_view root_key,
                                                           std::string_view operation_id);

}  // namespace velmora::core
