#pragma once

// Whether an upload's recorded mutation binding lets its source plan's base
// differ from the echo it carries (the upload was re-bound to a newer remote
// revision after it was planned).

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Stand-in: answers no for every upload, so the base of the source plan must
// match the echo exactly. Proving the relaxation needs the upload's mutation
// receipt binding check, which does not exist yet. Reads nothing.
std::expected<bool, StoreError> upload_binding_relaxes_base_check(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& upload_operation_id,
                                                                  std::string_view plan_operation_id);

}  // namespace velmora::core
