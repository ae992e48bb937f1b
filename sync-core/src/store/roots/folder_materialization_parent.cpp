#include "store/roots/folder_materialization_parent.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace folder_materialization_sql {
const std::string_view materialization_parent =
    "SELECT tree.owner_id,tree.item_id,tree.parent_item_id,tree.name,tree.kind,tree.revision,tree.modified_unix_ms,"
    "tree.size,tree.content_hash,placement.relative_path,placement.collision_key,parent.operation_id,"
    "parent.source_event_ids,parent.affected_identities,parent.preconditions,parent.expected_revision,"
    "parent.intent,parent.idempotency_key,json_extract(parent.payload,'$.payload.PlaceholderMaterialization.task'),"
    "json_extract(parent.payload,'$.guards') FROM operation_tasks AS parent"
    " JOIN sync_tree_items AS tree ON tree.root_key=parent.root_key AND tree.item_id=?3 AND tree.scope_id=?4"
    " AND tree.tombstone=0 AND tree.kind='folder' AND tree.revision=parent.expected_revision"
    " JOIN final_plan_remote_placements AS placement ON placement.root_key=tree.root_key"
    " AND placement.item_id=tree.item_id AND placement.descendants_resolvable=1"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.scope_id=tree.scope_id AND link.link_state='present' AND link.identity_generation="
    "json_extract(parent.payload,'$.payload.PlaceholderMaterialization.binding.identity_generation')"
    " WHERE parent.root_key=?1 AND parent.operation_id=?2 AND parent.intent='create_placeholder'"
    " AND json_array_length(parent.affected_identities)=1"
    " AND json_extract(parent.affected_identities,'$[0]')=tree.item_id"
    " AND json_extract(parent.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.item_kind')"
    "='Folder'"
    " AND json_extract(parent.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder"
    ".modified_unix_ms')=tree.modified_unix_ms"
    " AND json_extract(parent.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.logical_size')=0"
    " AND json_extract(parent.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder"
    ".placement.relative_path')=placement.relative_path"
    " AND json_extract(parent.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder"
    ".placement.collision_key')=placement.collision_key"
    " AND (SELECT latest.state FROM operation_attempts AS latest WHERE latest.root_key=parent.root_key"
    " AND latest.operation_id=parent.operation_id ORDER BY latest.attempt_number DESC LIMIT 1)='succeeded'"
    // The creation waits on nothing but the parent creation it names.
    " AND (SELECT COUNT(*) FROM operation_dependencies AS own WHERE own.root_key=parent.root_key"
    " AND own.operation_id=parent.operation_id)=CASE WHEN json_extract(parent.payload,"
    "'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id') IS NULL THEN 0 ELSE 1 END"
    " AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS own WHERE own.root_key=parent.root_key"
    " AND own.operation_id=parent.operation_id AND own.depends_on_operation_id IS NOT json_extract(parent.payload,"
    "'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id'))"
    " AND (SELECT COUNT(*) FROM operation_dependencies AS dependent WHERE dependent.root_key=parent.root_key"
    " AND dependent.operation_id=?5)=1"
    " AND EXISTS(SELECT 1 FROM operation_dependencies AS dependent WHERE dependent.root_key=parent.root_key"
    " AND dependent.operation_id=?5 AND dependent.depends_on_operation_id=parent.operation_id)";
}  // namespace folder_materialization_sql

namespace {

sql::Result<FolderMaterializationParent> read_materialization_parent(const sql::Row& row) {
  FolderMaterializationParent r;
  auto& f = r.folder;
  auto& t = r.task;
  std::string kind;  // always "folder": selected, never used
  return sql::RowColumns(row)(f.owner_id)(f.item_id)(f.parent_item_id)(f.name)(kind)(f.revision)(f.modified_unix_ms)(
             f.size)(f.content_hash)(f.relative_path)(f.collision_key)(t.task_id)(t.causes)(t.affected)(
             t.preconditions)(t.expected_revision)(t.intent)(t.idempotency_key)(t.payload)(t.guards)
      .finish(std::move(r));
}

}  // namespace

sql::Result<FolderMaterializationParent> find_folder_materialization_parent(
    sql::Connection& conn, const RootKey& root_key, std::string_view parent_operation_id, std::string_view item_id,
    std::string_view scope_id, std::string_view dependent_operation_id) {
  return conn.query_single_row(folder_materialization_sql::materialization_parent,
                               {root_key.view(), parent_operation_id, item_id, scope_id, dependent_operation_id},
                               &read_materialization_parent);
}

}  // namespace velmora::core
