#pragma once

// Small item statements other store families run inside their own
// transactions: a conflict's collision-snapshot flag, the fingerprint of an
// item's current content, and the record that its content is wholly local.
// (The bootstrap-absence removal match is operation_store's
// find_matching_operation_task.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Clears the flag when set; an already clear flag (or no such conflict) is
// success. More than one row changed means the conflict id is not unique:
// {write, invalid_stored_data}. A failing statement is {write, sqlite}.
std::expected<void, StoreError> clear_collision_snapshot_required(StateStore& store, const RootKey& root_key,
                                                                  std::string_view conflict_id);

struct EffectiveContentFingerprint {
  std::optional<std::string> fingerprint;  // none when the item has none
};

// The runtime fingerprint of a file whose bound local content is current
// (resident or partly resident, a content version, bound at or below the
// applied revision), otherwise the tree's content hash. No tree row is
// not-found; a failing read is {load, sqlite}.
std::expected<EffectiveContentFingerprint, StoreError> load_effective_content_fingerprint(StateStore& store,
                                                                                          const RootKey& root_key,
                                                                                          std::string_view item_id);

// Replaces the item's resident ranges by one committed range [0, size) of
// the content revision; a size of 0 or less leaves none. A failing statement
// is {write, sqlite}; after a failed delete nothing is inserted and the
// caller's transaction rolls back.
std::expected<void, StoreError> record_full_residency(StateStore& store, const RootKey& root_key,
                                                      std::string_view item_id, std::int64_t content_revision,
                                                      std::int64_t size, std::int64_t checkpoint_revision);

}  // namespace velmora::core
