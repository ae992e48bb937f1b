#pragma once

// Retiring an item's older remote-apply work once a newer revision of the
// item has been committed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Cancels unstarted applies planned for older revisions and deletes finished
// older history of `item_id`, at most 128 operations per call; history that
// other records still rely on as evidence is kept. Writes inside the
// caller's transaction only.
// Its first step alone: cancels attempt 0 of the item's applies and
// placeholder creations planned below `revision` that never started and left
// no trace (with `operation_id`, only that operation, and only without lease
// facts or dependencies); answers how many attempts it cancelled. Reads only
// the item's own tasks, however many the root holds.
std::expected<std::int64_t, StoreError> cancel_unstarted_remote_apply_attempts(
    StateStore& store, const RootKey& root_key, std::string_view item_id, std::int64_t revision,
    const std::optional<OperationId>& operation_id);

std::expected<void, StoreError> retire_superseded_remote_apply_work(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id, std::int64_t revision,
                                                                   const std::optional<OperationId>& operation_id);

}  // namespace velmora::core
