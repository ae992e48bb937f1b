#pragma once

// Whether a file creation is settled although the folders above the new
// file were renamed after it. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the created file itself is exactly as its creation left it
// (or, for a deduplicated creation, moved on only by unplanned scan
// changes), its current and expected placements differ only in the
// collision key of a folder above it, its reserved path from the scope
// root gives the current placement, every folder level whose component
// differs was renamed by an echoed, completed rename or a committed
// relocation (unless the ancestry is settled anyway), and the upload's
// receipt is consistent with an exact unplanned rename and any placement
// allowed. A placement that does not read is {load, invalid_stored_data}; a
// failing read is {load, sqlite}; the checks asked pass theirs on.
std::expected<bool, StoreError> create_echo_placement_settled(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id);

}  // namespace velmora::core
