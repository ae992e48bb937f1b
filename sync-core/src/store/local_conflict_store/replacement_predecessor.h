#pragma once

// Whether a replaced file's old identity still stands for an earlier,
// linked predecessor of the same item.

#include <cstdint>
#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Stand-in: answers no, so a link that still carries a replaced file's old
// identity is not accepted for its successor. Recognising such a
// predecessor needs the replacement records of the local conflict store,
// which do not exist yet. Reads nothing.
std::expected<bool, StoreError> find_replacement_predecessor(StateStore& store, const RootKey& root_key,
                                                             const PlatformKey& old_platform_key,
                                                             std::int64_t old_creation_evidence);

}  // namespace velmora::core
