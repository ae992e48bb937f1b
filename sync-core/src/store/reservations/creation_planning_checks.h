#pragma once

// Two questions the planner of a new file's first upload asks before it
// takes the file's name: whether a newer save has come in since the
// snapshot, and whether a remote item already holds the name. Each is one
// EXISTS and writes nothing; a failing read is {load, sqlite}.

#include <cstdint>
#include <expected>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

// The present object (by id, platform key and identity generation) has moved
// past `sequence` to an observation that is still unplanned and describes it
// as it is now, under the active authority `authority_generation`.
std::expected<bool, StoreError> newer_unplanned_change_exists(StateStore& store, const RootKey& root_key,
                                                              const LocalObjectId& local_object_id,
                                                              const PlatformKey& platform_key,
                                                              std::int64_t platform_identity_generation,
                                                              std::int64_t sequence,
                                                              std::int64_t authority_generation);

// Some remote item, whichever, holds exactly this name slot.
std::expected<bool, StoreError> item_reservation_exists(StateStore& store, const RootKey& root_key,
                                                        const NameSlot& slot);

}  // namespace velmora::core
