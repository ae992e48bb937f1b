#pragma once

// Read-only checks over chains of replaced local files and their links.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Whether the item's present platform link (with `link_token`) belongs to a
// local object that still has unsettled local changes (not both "present"
// and "clean"; "replaced" objects never count).
std::expected<bool, StoreError> item_link_has_unsettled_object(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id,
                                                              std::span<const std::uint8_t> link_token);

}  // namespace velmora::core
