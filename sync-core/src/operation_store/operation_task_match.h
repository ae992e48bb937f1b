#pragma once

// Whether a stored operation task is still the task the plan would produce
// for its item.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

// STAND-IN: the full comparison (plan, generation, source events, affected
// identities, idempotency key, intent, payload against what the plan would
// produce now) is not built yet. Until it is, the answer is always "no
// match", so nothing that depends on a proven match (such as removing a file
// whose item already left the remote tree) is allowed on its strength.
std::expected<bool, StoreError> find_matching_operation_task(StateStore& store, std::string_view root_key,
                                                             std::string_view item_id, std::string_view operation_id,
                                                             std::int64_t expected_revision);

}  // namespace velmora::core
