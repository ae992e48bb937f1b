#pragma once

// Whether a file creation's echo is backed by its local object and the
// stable content snapshot it uploaded. Read-only.

#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the echo of `operation_id` is a responded, echoed creation of a
// file whose object exists (present with `platform_key`, when one is given),
// whose journal entry is settled, whose stable md5 snapshot at the echo's
// sequence carries the echo's size and fingerprint, and whose echo revision
// is not above the created item's applied revision. A failed read is
// {load, sqlite}.
std::expected<bool, StoreError> load_echo_local_object(StateStore& store, const RootKey& root_key,
                                                       std::string_view operation_id,
                                                       const std::optional<PlatformKey>& platform_key);

}  // namespace velmora::core
