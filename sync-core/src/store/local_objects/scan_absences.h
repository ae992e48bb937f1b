#pragma once

// Present local objects that the promoted collision scan no longer holds.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Turns them into pending deletes with their terminal absences, inside the
// caller's transaction. STAND-IN (fails closed): not built yet: always the
// unavailable failure, writing nothing, so nothing becomes a delete on a
// guess.
std::expected<void, StoreError> settle_scan_absences(StateStore& store, const RootKey& root_key,
                                                     std::string_view scan_id);

}  // namespace velmora::core
