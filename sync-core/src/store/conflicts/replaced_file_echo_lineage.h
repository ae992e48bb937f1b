#pragma once

// Whether a file-update echo of a replaced file is carried by a successor
// with the same base and clean terminal-deletion facts. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): the replaced file's lineage is not proven yet: no.
std::expected<bool, StoreError> check_replaced_file_echo_lineage(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id);

}  // namespace velmora::core
