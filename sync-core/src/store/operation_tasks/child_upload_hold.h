#pragma once

// Whether a folder delete must still wait for an upload of one of the
// folder's direct children.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_check_failure.h"

namespace velmora::core {

// Lists up to 513 of the root's uploads (513 answers true at once): each
// without a namespace content follow-up, or with one that already left its
// untouched attempt 0, holds a receipt or a transfer checkpoint. An upload
// whose payload does not read answers true; one whose provenance object is
// still present under the folder with that identity and sequence answers
// true, unless its object's deletion is proven through the settled update
// echo of that object and sequence: that upload is finished. A negative provenance number is `refused`, a failing read
// `store_failure`. Reads only.
std::expected<bool, StoreCheckFailure> folder_has_pending_child_upload(StateStore& store, const RootKey& root_key,
                                                                       const PlatformKey& folder_platform_key);

}  // namespace velmora::core
