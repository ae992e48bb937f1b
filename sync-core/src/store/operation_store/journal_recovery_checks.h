#pragma once

// The proofs start-up recovery runs over a root's stored tasks before it
// changes any attempt, and the retirement of uploads a later upload of the
// same file already made pointless. All run inside recovery's transaction.

#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Every number of the upload's provenance and snapshot fits the signed
// 64-bit columns it is compared with.
bool provenance_numbers_fit(const UploadContentPayloadV1& upload);

// The upload's stable snapshot, journal entry and echo expectation are still
// the ones it was written with. A payload number beyond a signed 64-bit
// value is "invalid_operation"; no matching rows "invalid_stored_data".
std::expected<void, StoreError> check_upload_snapshot_provenance(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 const UploadContentPayloadV1& upload);

// The upload's committed segments still replay into one exact prefix of
// its source; the replay's refusal is passed on.
std::expected<void, StoreError> check_upload_source_prefix(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id,
                                                           const UploadContentPayloadV1& upload);

// Every task of the root rebuilds with its dependencies, under the family of
// its intent; uploads still match their sources and restorations the
// hand-offs they undo; the dependency graph holds.
std::expected<void, StoreError> validate_stored_tasks(StateStore& store, const RootKey& root_key);

// Moves the latest attempt of each upload (every upload of the root when no
// operation is named) that a later, reconciled upload of the same file and
// item has overtaken: "blocked" for reconciliation when some of its bytes
// may already be stored, else "cancelled" as superseded. An upload with any
// receipt, or one held as a newer save's predecessor, is never touched.
std::expected<void, StoreError> retire_superseded_uploads(StateStore& store, const RootKey& root_key,
                                                          const std::optional<OperationId>& operation_id);

}  // namespace velmora::core
