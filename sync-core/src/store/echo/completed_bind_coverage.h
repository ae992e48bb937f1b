#pragma once

// Whether a dirty file that a completed replacement bind moved the item's
// link onto is still exactly what the bind covered: no observation since the
// bind saw another size or modification time. Read-only, inside the
// caller's transaction.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace completed_bind_coverage_sql {
// ?1 root, ?2 object: exactly one completed bind onto the object before its
// latest change, with no observation after it (up to that change) of another
// size or time; a NULL observation counts as another.
inline constexpr std::string_view single_covering_bind =
    "SELECT COUNT(*)=1 FROM local_replacement_bind_obligations AS bind"
    " JOIN local_objects AS object ON object.root_key=bind.root_key"
    " AND object.local_object_id=bind.new_local_object_id"
    " WHERE bind.root_key=?1 AND bind.new_local_object_id=?2 AND bind.state='completed'"
    " AND bind.local_sequence>0 AND bind.local_sequence<object.local_change_sequence"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key"
    " AND later.local_object_id=object.local_object_id AND later.sequence>bind.local_sequence"
    " AND later.sequence<=object.local_change_sequence"
    " AND (later.observed_size IS NOT object.current_size"
    " OR later.observed_modified_100ns IS NOT object.current_modified_100ns))";
}  // namespace completed_bind_coverage_sql

// False without reading further unless `dirty_object_bind_settled` holds for
// the object; then whether exactly one such covering bind exists. Failures
// of the settled check pass through; the count's is {load, sqlite}.
std::expected<bool, StoreError> completed_bind_covers_object(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id);

}  // namespace velmora::core
