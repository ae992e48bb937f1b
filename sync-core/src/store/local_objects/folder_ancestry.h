#pragma once

// Whether a local object lies below a folder, by the stable parent keys its
// placements name, and the objects on the way.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// From the object up, each placement's stable parent key leads to the object
// holding that key, until the key is the folder's. The answer lists the
// objects walked, from the one directly below the folder down to `object`
// itself; none when the walk leaves the store, meets an object twice, reads a
// key that is not 32 bytes or passes 128 steps. A failed read is {load, sqlite}.
std::expected<std::optional<std::vector<LocalObjectId>>, StoreError> local_object_ancestry_under_folder(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& object,
    std::span<const std::uint8_t> folder_platform_key);

}  // namespace velmora::core
