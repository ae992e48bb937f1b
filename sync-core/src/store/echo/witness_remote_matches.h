#pragma once

// The remote files a targeted conflict witness may collide with: the live
// tree files of the witness's name under the folder the witness sits in.

#include <expected>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// At most two item ids, in id order, of the live files named as the
// witness's file whose parent is the witness's stable parent: the scope root
// of the "/" scope for a root anchor that is the active root directory, or
// the present folder object with that platform key and creation time. None
// when the object holds no witness.
std::expected<std::vector<std::string>, StoreError> find_witness_remote_matches(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const LocalObjectId& witness_object);

}  // namespace velmora::core
