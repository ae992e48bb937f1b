#include "store/roots/parent_folder_by_key.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 lower-case hex key, ?3 creation evidence, ?4 the child item.
// The child's scope comes from its runtime state: the child may no longer
// have a tree row.
constexpr std::string_view parent_folder_sql =
    "SELECT folder.platform_key, link.link_token, link.identity_generation"
    " FROM local_objects AS folder"
    " JOIN platform_item_links AS link ON link.root_key=folder.root_key AND link.item_id=folder.linked_item_id"
    " AND link.scope_id=folder.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=folder.root_key AND state.item_id=folder.linked_item_id"
    " AND state.scope_id=folder.linked_scope_id"
    " JOIN item_runtime_states AS child ON child.root_key=folder.root_key AND child.item_id=?4"
    " AND child.scope_id=folder.linked_scope_id"
    " WHERE folder.root_key=?1 AND lower(hex(folder.platform_key))=?2 AND folder.creation_evidence=?3"
    " AND folder.kind='folder' AND folder.lifecycle='present' AND folder.dirty_state='clean'"
    " AND link.link_state='present' AND link.platform_local_identity=folder.platform_key"
    " AND link.identity_generation=folder.platform_identity_generation"
    " AND state.platform_identity_generation=folder.platform_identity_generation"
    " AND folder.observed_usn>0 AND link.last_validated_usn=folder.observed_usn"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none' AND state.remote_lifecycle='active'"
    " AND state.placeholder_presence='present'"
    " AND NOT EXISTS(SELECT 1 FROM local_objects AS other WHERE other.root_key=folder.root_key"
    " AND other.platform_key=folder.platform_key AND other.lifecycle<>'replaced'"
    " AND other.local_object_id<>folder.local_object_id)";

}  // namespace

std::expected<std::optional<ParentFolderLink>, StoreError> load_parent_folder_by_key(
    StateStore& store, std::string_view root_key, std::string_view platform_key_hex, std::int64_t creation_evidence,
    std::string_view item_id) {
  auto rows = store.connection().query_rows(
      parent_folder_sql, {root_key, platform_key_hex, creation_evidence, item_id},
      [](const sql::Row& row) -> sql::Result<ParentFolderLink> {
        ParentFolderLink out;
        sql::RowColumns columns(row);
        columns(out.platform_key)(out.link_token)(out.identity_generation);
        return columns.finish(std::move(out));
      });
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return std::optional<ParentFolderLink>{};
  return std::optional<ParentFolderLink>(std::move(rows->front()));
}

}  // namespace velmora::core
