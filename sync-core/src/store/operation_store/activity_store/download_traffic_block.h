#pragma once

// Whether downloads of a root (or of one item) are held back: a hydration or
// a refresh of resident content whose latest attempt was parked because the
// download traffic is blocked.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

std::expected<bool, StoreError> root_has_download_traffic_block(StateStore& store, const RootKey& root_key);
std::expected<bool, StoreError> item_has_download_traffic_block(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id);

}  // namespace velmora::core
