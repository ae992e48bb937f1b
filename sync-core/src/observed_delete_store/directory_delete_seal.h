#pragma once

#include <expected>
#include <string_view>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The proposal's directory delete seal, while still only accepted, becomes
// "cancelled"; a proposal without one, or with a later seal, is left as it
// is. Inside the caller's transaction.
std::expected<void, StoreError> cancel_directory_delete_seal(StateStore& store, const RootKey& root_key,
                                                             std::string_view proposal_id);

}  // namespace velmora::core
