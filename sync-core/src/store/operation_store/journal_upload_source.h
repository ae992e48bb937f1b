#pragma once

// Whether an upload's local source is still exactly the file version that
// was snapshotted for it. Claims, failure records and receipt commits ask
// before they act on an upload; the check only reads.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Chooses the check by the upload: a content follow-up of a rename or move,
// a new file, or an update of a linked file. A source whose lineage carries
// an open local conflict is never current. An update that names a newer-save
// predecessor is current only while that is the newest upload it supersedes
// in the object's lineage; the object's current upload may stand on a
// snapshot a later save superseded. An echo expectation's fingerprint is
// compared without regard to letter case. Inside the caller's transaction; a
// failed query is "sqlite" at "read", a failed lineage or current-upload
// lookup "invalid_stored_data".
std::expected<bool, StoreError> upload_source_still_current(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            const UploadContentPayloadV1& upload);

}  // namespace velmora::core
