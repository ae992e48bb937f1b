#pragma once

// Whether the open replacement bind of the item a file update echo expects
// is still one the runtime should carry out. Read only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The "pending" or "blocked" bind obligation of the item that the
// operation's echo expects, read with every recorded fact checked, still
// classifies as bindable. No echo or no such obligation is a no. A failed
// read passes through; a stored fact that does not read back is {load,
// invalid_stored_data}.
std::expected<bool, StoreError> load_bind_obligation_for_echo(StateStore& store, const RootKey& root_key,
                                                              const OperationId& file_update_operation_id);

}  // namespace velmora::core
