#pragma once

// The scope an item's platform link was made in.

#include <expected>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// No link, or a failed read, is a database failure at "load".
std::expected<std::string, StoreError> read_link_scope_id(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id);

}  // namespace velmora::core
