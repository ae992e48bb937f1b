#pragma once

// Whether a sealed directory delete holds an operation: its items, or the
// local objects it (or the plan it was handed off from) planned, are members
// of a seal that has not been cancelled. Such an operation is not started
// while the seal stands.

#include <expected>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Read-only, inside the caller's transaction.
std::expected<bool, StoreError> operation_held_by_directory_delete_seal(StateStore& store, std::string_view root_key,
                                                                        std::string_view operation_id);

}  // namespace velmora::core
