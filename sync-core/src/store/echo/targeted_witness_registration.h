#pragma once

// Registering the live remote files that witnessed local files reveal as
// possible local conflicts. Runs inside the caller's transaction and writes
// only through the registration of the task plan store.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/witnessed_candidate.h"
#include "store/reservations/witnessed_remote_file.h"

namespace velmora::core {

// The live files named `name` (at most two, by item id) whose parent is the
// folder a targeted witness of `collision_key` stands in: the "/" scope's
// root item for a root anchor that is the active root directory, or the
// present linked folder of the witness's parent key and creation time. A
// failed read is {load, sqlite}.
std::expected<std::vector<WitnessedRemoteFile>, StoreError> read_tree_name_candidates(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      std::string_view name,
                                                                                      std::string_view collision_key);

// For each candidate in order: passed over when either candidate check
// answers yes, when it is excluded or has no identity facts; otherwise the
// live remote files of its name (at most two, by item id) under the folder
// its witness stands in, keyed by the collision key of its path, are each
// registered. A path that gives no valid placement, or a stored placement
// without a component, is {load, invalid_stored_data}; a failed read is
// {load, sqlite}; the checks' and the registration's failures pass through.
// Registrations made before a failure are left to the caller's transaction.
std::expected<void, StoreError> register_targeted_witness_files(StateStore& store, const RootKey& root_key,
                                                                std::span<const WitnessedCandidate> candidates,
                                                                const WitnessContext& context);

}  // namespace velmora::core
