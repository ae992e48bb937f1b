#pragma once

// Whether a pending "file_update" echo of the present object with a
// platform key can be proven as the system's own content change.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// No when the present object with `platform_key` has no pending
// "file_update" echo. STAND-IN (fails closed): the proof over the object's
// residency, USN and stable snapshot is not built yet, so any pending
// "file_update" echo is answered yes, which keeps every caller that needs a
// no from acting on the object. Read-only.
std::expected<bool, StoreError> find_provable_file_update_echo(StateStore& store, const RootKey& root_key,
                                                               const PlatformKey& platform_key);

}  // namespace velmora::core
