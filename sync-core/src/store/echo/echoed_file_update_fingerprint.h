#pragma once

// The content fingerprint a file update's echo came back with.

#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The expected fingerprint of the operation's "file_update" echo once it is
// "echoed"; none for any other echo, an echo still pending, or no echo. A
// failed read is the load failure.
std::expected<std::optional<std::string>, StoreError> read_echoed_file_update_fingerprint(
    StateStore& store, const RootKey& root_key, std::string_view operation_id);

}  // namespace velmora::core
