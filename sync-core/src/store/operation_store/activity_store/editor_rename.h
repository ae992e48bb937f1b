#pragma once

// Whether a local editor's rename of an item is still being handed over.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// A "rename" pre-operation proposal, decision "pending" or "accepted" and
// completion "pending", on a local object linked to the item. Read-only.
std::expected<bool, StoreError> item_has_pending_editor_rename(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id);

}  // namespace velmora::core
