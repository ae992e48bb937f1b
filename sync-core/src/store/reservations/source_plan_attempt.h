#pragma once

// Whether a journal entry is already planned by an update plan that has not
// been touched yet, so that admitting it again would only repeat the plan.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The entry (event id, object, sequence) is planned by a content update plan
// of the active generation whose attempt 0 waits untouched. A failing read
// is {load, sqlite}.
std::expected<bool, StoreError> source_plan_awaits_first_attempt(StateStore& store, const RootKey& root_key,
                                                                 std::string_view event_id,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::int64_t sequence);

}  // namespace velmora::core
