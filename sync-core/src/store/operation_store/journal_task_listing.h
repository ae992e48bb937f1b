#pragma once

// Reading a root's operation tasks for the reconciler and the dispatcher,
// each rebuilt through the journal's own checks.

#include <expected>
#include <vector>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_task.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Every task of the root in operation id order. Read in a read transaction
// of its own that is rolled back (or in the caller's, when one is open), so
// the list and the rows agree. A task that does not rebuild fails the list.
std::expected<std::vector<JournalTask>, StoreError> list_root_operation_tasks(StateStore& store,
                                                                             const RootKey& root_key);

// The task as the dispatcher runs it. A local conflict's business child is
// leased only through its retirement, so it is refused here with the
// journal's "invalid_transition"; a missing task is not-found. Read like the
// list above.
std::expected<JournalTask, StoreError> load_dispatch_context_unless_business_child(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const OperationId& operation_id);

}  // namespace velmora::core
