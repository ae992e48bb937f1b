#pragma once

// The tasks the download-traffic activity projection shows in its slots.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The candidates' operation ids, at most `slots` of them. STAND-IN (fails
// closed): the projection rests on the activity classification, which is
// not built yet: always the unavailable failure, reading nothing, rather
// than show an empty projection.
std::expected<std::vector<std::string>, StoreError> select_download_activity_candidates(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       std::size_t slots);

}  // namespace velmora::core
