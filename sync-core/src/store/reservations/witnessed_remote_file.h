#pragma once

// Registering a live remote file that a witnessed local file collides with,
// for the local-conflict handling.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/witnessed_candidate.h"

namespace velmora::core {

// The remote file's live tree row.
struct WitnessedRemoteFile {
  std::string item_id;
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::int64_t revision = 0;
  std::int64_t modified_unix_ms = 0;
  std::int64_t owner_id = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
};

// `placement` is the one built from the candidate's path. Reserves the remote file's name under its parent for the item, writes its
// runtime state and cancels the first attempts it invalidates.
// STAND-IN (fails closed): the registration is not built yet: it refuses
// (invalid input) and writes nothing.
std::expected<void, StoreError> register_witnessed_remote_file(StateStore& store, const RootKey& root_key,
                                                               const WitnessedRemoteFile& file,
                                                               const WitnessedCandidate& candidate,
                                                               const SerializedPlacement& placement,
                                                               const WitnessContext& context);

}  // namespace velmora::core
