#pragma once

// The open-time certification of the tasks planned from local observations:
// every local mutation plan, namespace restoration and directory-delete
// cancellation must agree with the journal entries, echoes, reservations and
// dependencies the rest of the store holds for it. One task that disagrees
// keeps the whole store closed. Reads only.

#include <expected>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Runs on the store being opened (the open lends its connection), inside
// nothing of its own. A task that fails a check is {migration,
// incompatible_schema}; a failing statement is {migration, sqlite} with the
// library's code; the checks it asks pass their failures on. None carries a
// stage: the opener names it.
std::expected<void, StoreError> certify_local_plan_tasks(StateStore& store);

}  // namespace velmora::core
