#pragma once

// Whether an accepted delete proposal's object lies below a folder.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The local object of the accepted, still pending proposal (id, hash,
// sequence) when it is at `identity_generation` and linked to an item
// strictly below the item of the present folder with `folder_key`, walking
// at most 128 levels of live tree items. None otherwise. A failed read is the
// load failure.
std::expected<std::optional<LocalObjectId>, StoreError> proposal_below_platform_folder(
    StateStore& store, const RootKey& root_key, const PlatformKey& folder_key, std::string_view proposal_id,
    const std::array<std::uint8_t, 32>& correlation_hash, std::int64_t sequence, std::int64_t identity_generation);

}  // namespace velmora::core
