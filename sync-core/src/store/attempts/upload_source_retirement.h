#pragma once

// Retiring the stale source of a running upload before any byte of it was
// stored. When the file changed again under a running upload, the reconciler
// commits the runtime's failure report through these: the attempt is
// cancelled "source_superseded_before_storage" and its stable snapshot
// superseded, so the newer save can be uploaded instead; or, when the upload's
// echo no longer matches its link, the attempt is blocked for reconciliation.
//
// Every attempt change is fenced by attempt number, lease generation, state
// "running" and checkpoint revision 0: a re-claimed or advanced attempt
// matches no row and the answer is `invalid_input` with nothing written.
// Each runs in one BEGIN IMMEDIATE transaction of its own; a failed read is
// `store` in phase inside_transaction, a failed update in phase write, and a
// refusal of a called store check is passed on through planning_failure_of.

#include <cstdint>
#include <expected>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "model/operation/payload_bodies.h"
#include "store/operation_store/upload_attempt_source.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Whether the attempt may still have its source retired: it reads the
// reported source, its echo is untouched under the active authority, its file
// is dirty at the echo's save, and nothing of the upload reached the service
// (no receipt, no transfer checkpoint). Writes nothing and never leaves the
// transaction open; a failed ROLLBACK turns a yes into `store` in phase
// rollback.
std::expected<void, LocalPlanningFailure> probe_source_retirement(StateStore& store, const RootKey& root_key,
                                                                  const LeasedUploadAttempt& attempt,
                                                                  const UploadContentPayloadV1& reported,
                                                                  const Digest32& source_digest);

// Cancels the attempt and supersedes the snapshot of the echo's save; the
// attempt history must read as pre-storage retries ending in the running
// attempt before, and in the supersession cancel after. An already
// superseded snapshot is `invalid_input` with the attempt left running.
std::expected<void, LocalPlanningFailure> retire_superseded_upload_source(StateStore& store, const RootKey& root_key,
                                                                          const LeasedUploadAttempt& attempt,
                                                                          const UploadContentPayloadV1& reported,
                                                                          const Digest32& source_digest,
                                                                          std::uint64_t finished_unix_ms);

// As above, superseding the snapshot of the reported save (its object and
// sequence), when the upload's echo still matches its link: true. When it no
// longer does, the attempt is blocked "reconcile_mutation" instead, the
// snapshot left as it is: false.
std::expected<bool, LocalPlanningFailure> retire_or_block_upload_source(StateStore& store, const RootKey& root_key,
                                                                        const LeasedUploadAttempt& attempt,
                                                                        const UploadContentPayloadV1& reported,
                                                                        const Digest32& source_digest,
                                                                        std::uint64_t finished_unix_ms);

}  // namespace velmora::core
