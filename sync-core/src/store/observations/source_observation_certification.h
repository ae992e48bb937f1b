#pragma once

// Whether the observation of a dirty file that an accepted rename is about
// to move may be trusted as the rename's source.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): the certification of a dirty file's observation
// is not built yet, so no dirty file is certified; callers then resolve only
// clean files (or files replaced by a successor).
std::expected<bool, StoreError> certify_local_source_observation(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object,
                                                                 std::string_view proposal_id);

}  // namespace velmora::core
