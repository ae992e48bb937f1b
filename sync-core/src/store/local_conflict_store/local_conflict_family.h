#pragma once

// Whether a conflict family is a local conflict family.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the family has a local conflict source, or when the preserve
// operation of any of its generations carries a "local_only" conflict
// payload. A read failure is {load, sqlite}. Read-only.
std::expected<bool, StoreError> is_local_conflict_family(StateStore& store, const RootKey& root_key,
                                                         std::string_view conflict_id);

}  // namespace velmora::core
