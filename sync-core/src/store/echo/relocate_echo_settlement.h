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
// an expected USN; any other lease answers false without a read. Generations
// or a USN beyond the store's signed 64-bit range are a lease precondition
// failure (invalid stored data).
//
// STAND-IN: the proof itself (an echoed, answered rename or move of the item
// in the active authority generation, with the local object, its journal,
// the link and the runtime state all still at the echoed facts) is not built
// yet. Until it is, the answer is always "not settled", so a relocation is
// never skipped on its strength.
std::expected<bool, StoreError> check_relocate_echo_settled(StateStore& store, const RootKey& root_key,
                                                           const RemoteApplyLeaseFacts& facts);

}  // namespace velmora::core
