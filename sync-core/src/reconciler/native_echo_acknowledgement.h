#pragma once

// Recording a successful native echo acknowledgement: the object's and the
// link's USNs move forward, the acknowledgement becomes "acknowledged" at its
// USN, and written content is recorded as resident, in one transaction.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "reconciler/reconciler.h"
#include "store/db/store_error.h"
#include "store/observations/native_ack_proof.h"

namespace velmora::core {

// STAND-IN: not yet built here; it answers the unavailable failure and writes nothing,
// so no acknowledgement is recorded without the local object store's checks.
std::expected<void, StoreError> acknowledge_native_echo(Reconciler& reconciler, const RootKey& root_key,
                                                        const NativeEchoAckCandidate& candidate, std::int64_t usn);

}  // namespace velmora::core
