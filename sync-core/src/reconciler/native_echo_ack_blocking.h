#pragma once

// Giving up a native echo acknowledgement from the runtime's side: the row
// becomes "blocked" with its native effects uncertain, since the platform may
// have applied part of the change, and the operation leaves the
// acknowledgement claim table.

#include <expected>

#include "model/operation/identifier.h"
#include "reconciler/reconciler.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The claim is dropped first and stays dropped whatever follows. An
// acknowledgement that is not pending (already blocked or acknowledged, or
// missing) is invalid input and is left as it is.
std::expected<void, StoreError> block_native_echo_ack(Reconciler& reconciler, const RootKey& root_key,
                                                      const OperationId& operation_id);

}  // namespace velmora::core
