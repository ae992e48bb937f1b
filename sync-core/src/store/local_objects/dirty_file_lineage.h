#pragma once

// Whether the present dirty file carrying a platform key is the settled end
// of its local replacement lineage. Reads only.

#include <expected>
#include <optional>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The upload still in flight from that file, with its object, when asked
// about one.
struct PendingLineageUpload {
  OperationId operation_id;
  LocalObjectId local_object_id;
};

// STAND-IN (fails closed): the lineage (terminal absences, bind obligations,
// snapshots and retried uploads along up to 16 lanes) is not walked yet: no.
std::expected<bool, StoreError> dirty_platform_file_lineage_settled(StateStore& store, const RootKey& root_key,
                                                                    const PlatformKey& platform_key,
                                                                    const std::optional<PendingLineageUpload>& upload);

}  // namespace velmora::core
