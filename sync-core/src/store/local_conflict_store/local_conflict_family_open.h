#pragma once

// Whether a local conflict family still holds its item.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace local_conflict_open_sql {
// ?1 root, ?2 conflict id.
inline constexpr std::string_view family_state =
    "SELECT conflict_state,active_tail_generation FROM conflict_records WHERE root_key=?1 AND conflict_id=?2";
}  // namespace local_conflict_open_sql

// False for a family that is not a local conflict family. Otherwise its
// conflict record must exist (a missing row is {load, invalid_stored_data}):
// any state but "resolved" is open, and a resolved family stays open until
// its tail generation's completed business child is proven. A failing read is
// {load, sqlite}. Reads only.
std::expected<bool, StoreError> local_conflict_family_is_open(StateStore& store, const RootKey& root_key,
                                                              std::string_view conflict_id);

}  // namespace velmora::core
