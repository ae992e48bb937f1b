#pragma once

// Putting off a replacement bind whose file is in use: the obligation
// records "file_in_use" so the bind is tried again later, and the other open
// obligations of the same new file give way to it.

#include <cstdint>
#include <expected>
#include <string>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct BindAttempt {
  std::string item_id;
  std::string file_update_operation_id;
  std::uint64_t attempt_count = 0;  // beyond the signed range it matches no obligation
  std::int64_t authority_generation = 0;
  LinkToken link_token;
  LocalObjectId new_local_object;
};

// In one deferred transaction. False, with nothing written, when the attempt
// is no longer the obligation's current one: not pending without a failure
// at this count, the authority moved, or the item's link no longer holds the
// token and the old file's facts.
std::expected<bool, StoreError> defer_bind_for_file_in_use(StateStore& store, const RootKey& root_key,
                                                           const BindAttempt& attempt);

}  // namespace velmora::core
