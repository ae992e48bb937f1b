#pragma once

// Re-pointing a preserved conflict at the work planned for a newer remote
// revision.

#include <expected>
#include <string_view>

#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

// For a "local_copy_durable" conflict whose pending revision is above the
// revision its leased apply operation expected: points the active tail
// generation and the conflict record at the operations planned for the newer
// revision. Writes only inside the caller's transaction.
//
// STAND-IN: how the operations planned for the newer revision are found is
// not settled yet. Until it is, this refuses with the unavailable failure and
// writes nothing; callers roll back their transaction on it.
std::expected<void, StoreError> replan_conflict_after_newer_revision(StateStore& store, std::string_view root_key,
                                                                    std::string_view conflict_id);

}  // namespace velmora::core
