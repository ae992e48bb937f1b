#pragma once

// Whether an item's link, still only planned, is the link of the item a
// local create produced and its echo confirmed: nothing has bound the
// placeholder yet and the tree holds the item where the echo expected it.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The item's link is planned (a token, a generation above 0, no local
// identity and no validated USN) and its runtime state carries that
// generation with the placeholder missing, the item clean, no conflict and
// no remote action pending; the live tree row is at `revision`, its applied revision too,
// under the parent the echo of `echo_operation_id` expected and with the
// name of that echo's placement; `local_object_id` is linked to the item.
// A failing read is {load, sqlite}. Reads only.
std::expected<bool, StoreError> planned_link_matches_created_item(StateStore& store, const RootKey& root_key,
                                                                  std::string_view item_id,
                                                                  const LocalObjectId& local_object_id,
                                                                  std::string_view echo_operation_id,
                                                                  std::int64_t revision);

}  // namespace velmora::core
