#pragma once

// Proving that an upload's answer and records belong to the upload the
// journal planned: the de-duplication digest of the request it should have
// sent, recomputed from the store, and the checks that its receipt, echo
// expectation and source plan still carry exactly that upload. Reads only,
// inside the caller's transaction; a mismatch is a plain no.

#include <expected>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The digest of the request the upload should send: the update form with the
// content version the request is based on (the echo's, else the object's
// base), or the create form with the new file's path.
std::expected<Digest32, StoreError> upload_dedup_request_digest(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                const UploadContentPayloadV1& upload);

// The receipt and echo expectation carry the payload's client mutation id,
// and the receipt's request fingerprint is the digest the store yields now.
std::expected<bool, StoreError> upload_mutation_binding_matches(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                bool expect_unlinked_create);
// The same on a bare connection, for the checks that run while a store file
// is being opened and no StateStore exists yet.
std::expected<bool, StoreError> upload_mutation_binding_matches(sql::Connection& conn, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                bool expect_unlinked_create);

// The upload was made by this update plan for the plan's journal entry, the
// plan still owns the entry (or, when allowed, the entry was settled through
// this very upload), and the plan is the upload's only dependency.
std::expected<bool, StoreError> check_upload_source_plan_binding(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& upload_operation_id,
                                                                 const OperationId& plan_operation_id,
                                                                 const UploadContentPayloadV1& upload,
                                                                 bool allow_settled);

// Both of the above for an in-place update that fits one request.
std::expected<bool, StoreError> upload_source_plan_bound(StateStore& store, const RootKey& root_key,
                                                         const OperationId& upload_operation_id,
                                                         const OperationId& plan_operation_id);

// The plan's journal entry was settled through exactly one namespace
// follow-up upload, and that upload carries the plan's object, sequence,
// identity generation and the base the plan renamed from.
std::expected<bool, StoreError> list_uploads_for_journal_event(StateStore& store, const RootKey& root_key,
                                                              const OperationId& plan_operation_id);

}  // namespace velmora::core
