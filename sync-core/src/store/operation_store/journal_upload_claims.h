#pragma once

// The upload pipeline's own claims: claim a fresh upload or recognise one
// that already runs or already waits for its echo, restart an upload whose
// earlier attempt stopped before anything was stored once a new stable
// snapshot of the same change exists, and hand a running upload its attempt
// context while it is still current.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "store/operation_store/journal_attempts.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct UploadClaimOutcome {
  enum class Kind : std::uint8_t {
    claimed,                  // `leased` holds the new running attempt
    already_running,          // the latest attempt runs under a valid lease; nothing written
    awaiting_reconciliation,  // the upload reached the service and waits for its echo
    use_ordinary_claim,       // a new file: the pipeline claims through claim_user_upload
  };
  Kind kind = Kind::claimed;
  std::optional<LeasedOperation> leased;
};

// In a transaction of its own, committed on every answer. Only the claim
// writes. A missing task, anything but a user upload of a new file or a
// linked file, a source that changed, a claim that finds nothing to claim or
// a running attempt that is not the only valid one is "invalid_transition".
std::expected<UploadClaimOutcome, StoreError> claim_pipeline_upload(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   std::int64_t now_unix_ms);

// The new stable snapshot that may restart an upload.
struct StableSnapshotFacts {
  LocalObjectId local_object_id;
  std::uint64_t sequence = 0;
  PlatformKey platform_key;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t size = 0;
  Digest16 md5{};
  std::optional<std::int64_t> authority_generation;
};

struct ResnapshotClaim {
  std::optional<LeasedOperation> claimed;
  std::optional<std::int64_t> not_before_unix_ms;  // set when not yet due; nothing was written
};

// The upload whose pending echo covers the snapshot and that the snapshot
// may restart (the shape of its attempts as the restart below requires), or
// none; a failing read is "invalid_stored_data".
std::expected<std::optional<std::string>, StoreError> find_restartable_upload(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const StableSnapshotFacts& snapshot);

// In an immediate transaction of its own: appends a running attempt after
// the upload's "waiting_retry" or "cancelled" one when the snapshot restarts
// exactly this upload, its prerequisites succeeded and its source is
// current; otherwise "invalid_transition". A negative time is
// "invalid_operation".
std::expected<ResnapshotClaim, StoreError> claim_resnapshotted_upload(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id,
                                                                     const StableSnapshotFacts& snapshot,
                                                                     std::int64_t now_unix_ms);

// The running upload's context under `lease_generation`, read in a
// transaction of its own that is always rolled back. A lost lease is
// "stale_lease"; an operation that is no upload, or whose source changed,
// "invalid_transition".
std::expected<UploadAttemptContext, StoreError> read_upload_attempt_context(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           const OperationId& operation_id,
                                                                           std::int64_t lease_generation,
                                                                           const InFlightToken& in_flight_token);

}  // namespace velmora::core
