#pragma once

// Whether the progress an upload's latest attempt finds was recorded by that
// attempt itself.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Replays the upload's committed segments and requires the latest attempt's
// checkpoint revision to count exactly them: 1 when the one segment of a
// single request is committed, 0 when none is. Anything else is
// "invalid_stored_data": the progress was recorded by an earlier attempt.
// Inside the caller's transaction.
std::expected<void, StoreError> check_latest_checkpoint_revision(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 const UploadContentPayloadV1& upload);

}  // namespace velmora::core
