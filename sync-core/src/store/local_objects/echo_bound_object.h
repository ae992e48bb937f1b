#pragma once

// Whether a local object of a platform key owes its settled state to the
// system's own work: an echoed upload that binds its content, or a
// replacement lane whose bind obligation completed.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when an echoed upload (stable snapshot, echo sequence, journal
// after-placement) binds the present object of `platform_key`. STAND-IN
// (fails closed): the binding proof is not built yet, so the answer is no;
// callers then treat any stable snapshot of the object as unexplained.
std::expected<bool, StoreError> find_echo_bound_local_object(StateStore& store, const RootKey& root_key,
                                                             const PlatformKey& platform_key);

// Yes when the present, clean object of `platform_key` arrived through a
// replacement lane whose bind obligation completed for its item and
// generation. STAND-IN (fails closed): answers no, so callers treat an
// arriving lane as unfinished.
std::expected<bool, StoreError> completed_replacement_bind_exists(StateStore& store, const RootKey& root_key,
                                                                  const PlatformKey& platform_key);

}  // namespace velmora::core
