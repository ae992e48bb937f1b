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

// STAND-IN (fails closed), operation journal: answers no for every upload,
// so the base of the source plan must match the echo exactly. The
// relaxation rests on a binding check of the journal beyond the mutation
// binding match, which no journal road defines yet. Reads nothing.
std::expected<bool, StoreError> upload_binding_relaxes_base_check(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& upload_operation_id,
                                                                  std::string_view plan_operation_id);

}  // namespace velmora::core
