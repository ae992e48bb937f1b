#pragma once

// Whether a remote relocation of an item has already happened on disk
// through the echo of the user's own rename or move, so that the platform
// layer finds the file where the remote tree now puts it.

#include <expected>

#include "model/operation/identifier.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Asked only for a "relocate_same_link" lease that names a source file and
// an expected USN; any other lease answers false without a read. Settled
// when a rename or move echo of the item came back ("echoed", at a positive
// revision, under the active authority generation) and was answered or is
// proven the system's own mutation; the file the lease acts on is present
// and clean at the echo's placement with the lease's key, USN and prior
// generation; the item's link is present at the target generation and
// validated at that USN; its runtime state is clean at the echo's revision;
// and the file saw nothing since the echo's observation that is still
// open, except an initial scan's note of the file as it is. Generations or a
// USN beyond the store's signed 64-bit range are a lease precondition
// failure (invalid stored data); a failed read is {load, sqlite}.
std::expected<bool, StoreError> check_relocate_echo_settled(StateStore& store, const RootKey& root_key,
                                                           const RemoteApplyLeaseFacts& facts);

}  // namespace velmora::core
