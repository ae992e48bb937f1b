#pragma once

// The placeholder creation that materialised a folder of the final plan,
// found for the one operation that waits on it alone: the folder's children
// may then be planned under it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/sql.h"
#include "store/roots/remote_item_reads.h"

namespace velmora::core {

namespace folder_materialization_sql {
// ?1 root, ?2 parent operation, ?3 item, ?4 scope, ?5 dependent operation.
extern const std::string_view materialization_parent;
}  // namespace folder_materialization_sql

struct FolderMaterializationParent {
  InspectedFolderPlacement folder;
  PlanTaskColumns task;  // the creation as a planned task, its columns as stored
};

// A row only while: the creation (intent create_placeholder, the folder
// alone affected) has succeeded at the folder's live tree revision and
// describes the folder as placed in the final plan (kind, time, size 0,
// path and key), the folder's link is present at the creation's identity
// generation, the creation depends on nothing but the parent creation its
// payload names, and `dependent_operation_id` depends on this creation and
// nothing else. No row is the frame's no-rows failure, for the caller to
// take as "not yet". Reads only.
sql::Result<FolderMaterializationParent> find_folder_materialization_parent(
    sql::Connection& conn, const RootKey& root_key, std::string_view parent_operation_id, std::string_view item_id,
    std::string_view scope_id, std::string_view dependent_operation_id);

}  // namespace velmora::core
