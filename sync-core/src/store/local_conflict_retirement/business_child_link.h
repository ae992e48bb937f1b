#pragma once

// Whether a placeholder being planned is the business child of a local
// conflict retirement, whose link must be bound to the child record.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN: classifying a business child against its link, source and the
// remote tree, and binding the child to the planned link, are not built yet.
// Until they are, an operation recorded as a business child
// (`local_conflict_business_children.child_operation_id`) is refused with the
// invalid-input failure, so its placeholder is never planned without its
// binding; any other operation answers false. A failed read is a database
// failure at the load step.
std::expected<bool, StoreError> classify_business_child_link(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);

}  // namespace velmora::core
