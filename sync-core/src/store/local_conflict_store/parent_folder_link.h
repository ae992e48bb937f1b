#pragma once

// The identity a parent folder's placeholder must carry, read from the
// folder's local object and its platform link.

#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The 64-byte placeholder identity (root registration tag, link token, link
// generation) of the present, linked, settled folder object with `parent_key`,
// or none when there is no such folder or its link cannot form an identity.
// A folder that is dirty only through its latest, unplanned metadata change
// still counts as settled. Read-only.
std::expected<std::optional<PlaceholderIdentityBlob>, StoreError> load_parent_folder_link(
    StateStore& store, const RootKey& root_key, const PlatformKey& parent_key);

}  // namespace velmora::core
