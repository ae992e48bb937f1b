#include "store/attempts/remote_apply_target_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view target_row_sql =
    "SELECT tree.name,tree.kind,tree.size,scope.role,scope.virtual_path,platform.registration_tag,"
    "link.platform_local_identity,link.last_validated_usn,parent.kind,"
    "NOT EXISTS(SELECT 1 FROM sync_tree_items AS p WHERE p.root_key=tree.root_key AND p.scope_id=tree.scope_id "
    "AND p.item_id=tree.parent_item_id AND (p.tombstone=0 OR ?4=1)),"
    "link.link_state,link.identity_generation,state.platform_identity_generation,"
    "parent_link.platform_local_identity,parent_link.link_state,parent_link.link_token,"
    "parent_link.identity_generation,state.pending_content_version,state.pending_content_fingerprint,"
    "state.content_version,state.content_fingerprint,tree.modified_unix_ms,task.payload "
    "FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN sync_root_platforms AS platform ON platform.root_key=tree.root_key AND platform.platform='windows' "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "JOIN operation_tasks AS task ON task.root_key=tree.root_key AND task.operation_id=?3 "
    "LEFT JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.item_id=tree.parent_item_id "
    "LEFT JOIN platform_item_links AS parent_link ON parent_link.root_key=tree.root_key "
    "AND parent_link.item_id=tree.parent_item_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

}  // namespace

sql::Result<RemoteApplyTargetRow> map_remote_apply_target_row(const sql::Row& row) {
  RemoteApplyTargetRow t;
  std::optional<std::string> parent_kind;
  std::optional<std::string> parent_link_state;
  sql::RowColumns columns(row);
  columns(t.name).word(t.kind, remote_item_kind_from_word)(t.size).word(t.scope_role, scope_role_from_word);
  columns(t.scope_virtual_path)(t.registration_tag)(t.platform_local_identity)(t.last_validated_usn)(parent_kind)(
      t.parent_is_scope_top);
  columns.known_word(t.link_state, platform_link_state_from_word)(t.link_identity_generation)(
      t.platform_identity_generation);
  columns(t.parent_platform_local_identity)(parent_link_state)(t.parent_link_token)(t.parent_identity_generation);
  columns(t.pending_content_version)(t.pending_content_fingerprint)(t.content_version)(t.content_fingerprint)(
      t.modified_unix_ms)(t.task_payload);
  auto read = columns.finish(std::move(t));
  if (!read) return read;
  // The lease only asks whether these are one given word.
  if (parent_kind) read->parent_kind = remote_item_kind_from_word(*parent_kind);
  if (parent_link_state) read->parent_link_state = platform_link_state_from_word(*parent_link_state);
  return read;
}

sql::Result<RemoteApplyTargetRow> read_remote_apply_target_row(StateStore& store, const RootKey& root_key,
                                                               std::string_view item_id,
                                                               std::string_view operation_id,
                                                               bool tombstoned_parent_counts) {
  return store.connection().query_single_row(
      target_row_sql, {root_key.view(), item_id, operation_id, tombstoned_parent_counts},
      map_remote_apply_target_row);
}

}  // namespace velmora::core
