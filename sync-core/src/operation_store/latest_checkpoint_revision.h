#pragma once

// Whether the progress an upload's latest attempt finds was recorded by that
// attempt itself.

#include <expected>

#include "operation/identifier.h"
#include "operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Stand-in: always fails as unavailable. Proving the latest attempt's
// checkpoint revision needs the replay of the upload's committed source
// prefix, which does not exist yet, so no upload's progress counts as its
// own. Reads nothing.
std::expected<void, StoreError> check_latest_checkpoint_revision(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 const UploadContentPayloadV1& upload);

}  // namespace velmora::core
