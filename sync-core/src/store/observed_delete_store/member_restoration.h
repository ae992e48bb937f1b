#pragma once

// The link generation an item re-created after an echoed directory delete
// continues from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN: the lookup through echoed directory delete seals (native
// completion with the rooted parent absent, the member's remote cause newer
// than the delete) is not built yet and always answers none. That is safe for
// placeholder planning: a new link then starts at generation 1 under a fresh
// random token, which no earlier effect can carry, and an item that still has
// runtime state without a link (the restored case) is refused rather than
// planned.
std::expected<std::optional<std::int64_t>, StoreError> validate_directory_delete_seal(StateStore& store,
                                                                                     const RootKey& root_key,
                                                                                     std::string_view item_id);

}  // namespace velmora::core
