#pragma once

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether a folder created locally is still on its way to becoming a remote
// folder: present, dirty and not yet linked, its event `event_id` still
// pending and unplanned, its creation (or a rename or move of it) pending or
// planned into a create_folder plan, and neither an echo expectation nor a
// create_remote_folder task naming it yet. Read-only.
std::expected<bool, StoreError> local_folder_create_pending(StateStore& store, const RootKey& root_key,
                                                            const LocalObjectId& object, std::string_view event_id);

}  // namespace velmora::core
