#pragma once

// What happens to a root's recovery and preservation work when the authority
// generation it was planned under is given up.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Runs inside the caller's open transaction. Work whose effect never started
// is cancelled; work whose effect started is marked as waiting on the retired
// authority, to be finished or cleaned up by whoever proves its outcome
// later; queued work items are retired or parked. A failed statement is
// {write, sqlite, code}; the caller decides what it means for its own
// operation and rolls back.
std::expected<void, StoreError> retire_authority_preservation_work(StateStore& store, std::string_view root_key,
                                                                   std::int64_t retired_generation);

}  // namespace velmora::core
