#pragma once

#include <expected>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the operation is the follow-up child operation of a local conflict
// retirement: such an operation is leased only through the retirement's own
// path. Read-only, inside the caller's transaction.
std::expected<bool, StoreError> is_business_child_operation(StateStore& store, std::string_view root_key,
                                                            std::string_view operation_id);

// Whether the operation is the business operation of a planned or bound
// retirement child whose original was retired for good, and it still runs as
// the retirement leased it: attempt 1 "running" under the child's lease,
// attempt 0 runnable and untouched. Start-up recovery leaves such an
// operation to the retirement. Read-only, inside the caller's transaction.
std::expected<bool, StoreError> has_retirement_business_child_task(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id);

}  // namespace velmora::core
