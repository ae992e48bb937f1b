#include "store/local_objects/folder_creation_evidence.h"

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view clean_folder_sql =
    "SELECT object.creation_evidence FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN root_authority_state AS auth ON auth.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3 AND object.kind='folder'"
    " AND object.lifecycle='present' AND object.dirty_state='clean' AND object.linked_item_id=?4"
    " AND object.linked_scope_id IS NOT NULL AND object.local_change_sequence=?5"
    " AND object.platform_identity_generation=?6 AND object.observed_usn>0"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=?7 AND link.last_validated_usn=object.observed_usn"
    " AND tree.kind='folder' AND tree.tombstone=0 AND tree.revision>=0"
    " AND state.applied_revision=tree.revision AND state.local_mutation_state='clean'"
    " AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND scope.role IN ('owner', 'collaborator') AND auth.active_authority_generation=?8";

}  // namespace

std::expected<std::optional<FolderCreationEvidence>, StoreError> read_clean_folder_creation_evidence(
    StateStore& store, const RootKey& root_key, const FolderReference& folder) {
  if (folder.local_change_sequence < 0 || folder.platform_identity_generation < 0 ||
      folder.link_identity_generation < 0 || folder.authority_generation < 0)
    return refuse_input("folder reference: negative counter");
  auto evidence = sql::optional_row(store.connection().query_single_row(
      clean_folder_sql,
      {root_key.view(), folder.local_object_id.bytes(), folder.platform_key.bytes(), folder.linked_item_id,
       folder.local_change_sequence, folder.platform_identity_generation, folder.link_identity_generation,
       folder.authority_generation},
      [](const sql::Row& row) { return row.i64(0); }));
  if (!evidence) return std::unexpected(store_db_failure(StoreOperation::load, evidence.error()));
  if (!*evidence) return std::nullopt;
  return FolderCreationEvidence{**evidence, folder};
}

}  // namespace velmora::core
