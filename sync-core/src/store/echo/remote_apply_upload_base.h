#pragma once

// Whether the newer content version an upload would replace comes from a
// remote apply the store committed to the upload's own file.
//
// STAND-IN (fails closed), echo and content snapshot store: answers no,
// reading nothing; no echo-store road yet fixes which checkpoint and lease
// facts tie the file to the apply. An upload whose remote base moved ahead
// of its local base is then explained only by a newer save, a settled rename
// or a lineage member, and otherwise goes back to the reconciler instead of
// overwriting a version it never saw.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

std::expected<bool, StoreError> remote_apply_explains_upload_base(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& upload_operation_id,
                                                                  const LocalObjectId& local_object_id);

}  // namespace velmora::core
