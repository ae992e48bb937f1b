#pragma once

// Whether the folder a placement names as its parent is being deleted by a
// plan that has not started: a create or its echo below such a folder is
// the user's own sequence (create, then delete the folder), not foreign work.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the local folder with the placement's parent key, linked to
// `parent_item_id`, is missing with its delete pending, and its journal event
// at its change sequence is a planned "deleted" event of a metadata
// `reconcile_local_observation` task that deletes that folder (linked lane on
// the item, that generation, terminal sequence at the event) from that event,
// whose only attempt is an untouched pending or runnable attempt 0 and which
// was handed off to nothing. A generation below 1 or an item id outside
// 1..1024 bytes is false without a read; a placement that does not name a
// parent key is {load, invalid_stored_data}; a failed read {load, sqlite}.
std::expected<bool, StoreError> parent_folder_delete_planned(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view parent_item_id,
                                                             std::string_view placement,
                                                             std::int64_t authority_generation);

}  // namespace velmora::core
