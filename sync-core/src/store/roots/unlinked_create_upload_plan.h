#pragma once

// Planning the first upload of a new local file, once the upload pipeline
// holds a stable snapshot of it: one upload_content operation that creates
// the file under its parent folder, the file's name reserved in that folder,
// and the file's pending observations marked as planned by it, all in one
// immediate transaction. The operation id is derived from the request, so
// asking again for the same snapshot finds the same operation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/unlinked_create_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace unlinked_create_plan_sql {
// ?1 root, ?2 object id, ?3 platform key, ?4 identity generation, ?5 change
// sequence, ?6 the derived operation id, ?7 snapshot size, ?8 snapshot MD5.
extern const std::string_view find_replayable_unlinked_create_upload;
// ?1 operation, ?2 root, ?3 object id.
extern const std::string_view mark_object_observations_planned;
}  // namespace unlinked_create_plan_sql

// Where planning stopped; the words are the upload pipeline's names of the
// stages in its diagnostics.
enum class UnlinkedCreatePlanStage : std::uint8_t {
  candidate_lookup = 0,      // the transaction, the replay query, the source entry, the blocked and newer checks
  candidate_miss = 1,        // no source entry while a blocked upload of the file matches the request
  candidate_validation = 2,  // a replayed operation or the source entry does not match the request
  parent_resolution = 3,
  route_resolution = 4,
  reservation = 5,  // never reported: a reservation failure is one of the next three
  reservation_resolution = 6,
  reservation_occupied = 7,
  reservation_persistence = 8,
  payload_construction = 9,
  task_construction = 10,
  plan_insertion = 11,
  runnable_mark = 12,
  journal_update = 13,
  commit = 14,
};
std::string_view word(UnlinkedCreatePlanStage stage) noexcept;  // "candidate_lookup", ...

struct UnlinkedCreatePlanFailure {
  UnlinkedCreatePlanStage stage = UnlinkedCreatePlanStage::candidate_lookup;
  // The store failure underneath, kept for the log so that a failing disk is
  // told apart from a stale candidate; none when the stored facts refused.
  std::optional<StoreError> cause;
};

enum class UnlinkedCreatePlanKind : std::uint8_t {
  not_applicable,  // not a plain first upload, nothing unplanned to serve, or the name belongs to a remote item
  skipped,         // a temporary file name, or a newer unplanned save under the request's authority
  planned,         // the upload operation, new or found again
};
struct UnlinkedCreatePlanOutcome {
  UnlinkedCreatePlanKind kind = UnlinkedCreatePlanKind::not_applicable;
  std::optional<OperationId> operation_id;  // set when planned
};

// Lower-case hex of SHA-256 over "sync-client/create-import/file-upload/v1",
// a zero byte, the root key, the object id and the sequence (8 bytes
// big-endian), with no length prefixes. Also the operation's idempotency key.
std::string unlinked_create_upload_operation_id(const RootKey& root_key, const LocalObjectId& local_object_id,
                                                std::uint64_t sequence);
// The same framing under "sync-client/create-import/file-mutation/v1": the
// upload's client mutation id.
Digest32 unlinked_create_mutation_digest(const RootKey& root_key, const LocalObjectId& local_object_id,
                                         std::uint64_t sequence);

// Runs its own BEGIN IMMEDIATE transaction on the store's connection, which
// the caller does not use meanwhile. Every failure rolls back; not_applicable
// and skipped commit having written nothing; a replayed request answers the
// same operation id without writing.
std::expected<UnlinkedCreatePlanOutcome, UnlinkedCreatePlanFailure> plan_unlinked_file_create_upload(
    StateStore& store, const RootKey& root_key, const UnlinkedCreateUploadRequest& request);

}  // namespace velmora::core
