#pragma once

// Whether a conflict generation still holds its upload back: a local-only
// preservation, or a conflict that began from a local source, uploads only
// once the conflict machinery releases it.

#include <expected>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the operation is the upload of a conflict generation whose
// preservation task is "local_only" or which has a local conflict source.
// Read-only, inside the caller's transaction; a failure is the database's.
std::expected<bool, StoreError> upload_held_by_conflict_generation(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id);

}  // namespace velmora::core
