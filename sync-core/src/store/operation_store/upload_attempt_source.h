#pragma once

// Whether a running upload attempt still reads the very source the runtime
// reports for it: what the reconciler asks before it retires or blocks the
// attempt on a report that the source went stale before storage.

#include <cstdint>
#include <expected>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// An upload attempt as the runtime holds it: which attempt, under which lease.
struct LeasedUploadAttempt {
  OperationId operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
};

// Yes when the operation is an "upload_content" transfer task with this
// attempt under this lease, whose stored description is byte for byte the
// reported one (`reported`), small enough to go as one request in its upload
// mode, whose namespace follow-up (when it names one) is still a settled
// hand-off, and whose snapshot's observation commitment is `source_digest`.
// Anything else is a no. A failed read is {load, sqlite}; a stored document
// that does not read is invalid stored data. Writes nothing; runs inside the
// caller's transaction.
std::expected<bool, StoreError> upload_attempt_source_matches(StateStore& store, const RootKey& root_key,
                                                              const LeasedUploadAttempt& attempt,
                                                              const UploadContentPayloadV1& reported,
                                                              const Digest32& source_digest);

}  // namespace velmora::core
