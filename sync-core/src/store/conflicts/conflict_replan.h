#pragma once

// Re-pointing a preserved conflict at the work planned for a newer remote
// revision.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// For a "local_copy_durable" remote conflict whose pending revision is above
// the revision its current apply operation expected (and whose item has no
// local change past the frozen sequence): plans a new apply and upload
// operation for the pending revision under the next operation revision of the
// active tail generation, keeping its finished preserve operation, and points
// the generation and the conflict record at them. Each pointer update is
// guarded by the values read and must change exactly one row.
//
// Writes only inside the caller's transaction (none open is invalid input);
// the caller rolls back on any failure. A local conflict family is refused as
// invalid input; no qualifying row is {load, sqlite} without a code; stored
// values that break the family's rules, and guarded updates that change no
// row, are invalid stored data.
std::expected<void, StoreError> replan_conflict_after_newer_revision(StateStore& store, const RootKey& root_key,
                                                                    std::string_view conflict_id);

}  // namespace velmora::core
