#pragma once

// Before the activity store counts a plan's progress, every placeholder
// create the plan lists must have been admitted to the journal exactly as
// planned: a plan task whose admitted operation differs in any recorded fact
// means the store is inconsistent.

#include <cstdint>
#include <expected>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

// Every "create_placeholder" task of generation `plan_generation` in `table`
// that creates or binds (materialization mode CreateIfMissing, the default,
// or BindExistingResident) has an admitted operation of the same id with the
// same intent, idempotency key, causes, affected identities, expected
// revision, preconditions, guards and payload (both compared as JSON), and a
// dependency on exactly its planned parent, if any. A mismatch, or a
// negative generation, is {load, invalid_stored_data}; a failed read {load,
// sqlite}. Writes nothing.
std::expected<void, StoreError> check_placeholder_plan_admission(StateStore& store, const RootKey& root_key,
                                                                 std::int64_t plan_generation, PlanTaskTable table);

}  // namespace velmora::core
