#pragma once

// Whether a new local file's first upload, blocked waiting for the engine to
// reconcile it, still describes the file exactly, so that it may be taken up
// again instead of a second upload being planned.

#include <expected>
#include <optional>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/unlinked_create_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the object is an unlinked, dirty, present file whose current
// state, placement and name reservation match a blocked file-create upload
// and that upload's payload. With a request, the request must have been made
// under the object's authority generation (its active one, or its highest
// when none is active), for the object's current size and observation
// (provenance); without one the authority is not compared. False for any
// mismatch. A failing read is {load, sqlite}; stored facts that cannot be
// read as they must (byte lengths, placement, reservation parent, zero
// generation or sequence, payload document) are {load, invalid_stored_data}.
// Reads only, inside the caller's transaction.
std::expected<bool, StoreError> blocked_unlinked_create_upload_matches(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const UnlinkedCreateUploadRequest* request);

}  // namespace velmora::core
