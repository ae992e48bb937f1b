#include "store/operation_tasks/remote_item_rows.h"

#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/roots/remote_item_statements.h"

namespace velmora::core {

namespace {

template <class T>
sql::Result<std::optional<T>> first_row(sql::Connection& conn, std::string_view statement, sql::Params params,
                                        sql::Result<T> (*read)(const sql::Row&)) {
  return sql::optional_row(conn.query_single_row(statement, params, read, sql::Caching::uncached));
}

constexpr std::string_view item_placement_sql =
    "SELECT tree.scope_id,tree.parent_item_id,tree.name,tree.kind,tree.revision,runtime.applied_revision,"
    "tree.tombstone FROM sync_tree_items AS tree LEFT JOIN item_runtime_states AS runtime "
    "ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

constexpr std::string_view live_tree_item_sql =
    "SELECT owner_id,item_id,parent_item_id,name,kind,revision,modified_unix_ms,tombstone,size,content_hash "
    "FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3 AND tombstone=0";

constexpr std::string_view live_item_state_sql = remote_item_sql::live_tree_item_runtime;

constexpr std::string_view item_scope_sql = remote_item_sql::tree_item_scope_role;

// ?1 root, ?2 item, ?3 scope, ?4 parent, ?5 name, ?6 collision key.
constexpr std::string_view office_remote_file_sql =
    "SELECT tree.parent_item_id,tree.name,tree.revision,tree.modified_unix_ms,tree.content_hash,cause.position "
    "FROM sync_tree_items AS tree JOIN remote_item_causes AS cause ON cause.root_key=tree.root_key "
    "AND cause.item_id=tree.item_id WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.scope_id=?3 "
    "AND tree.tombstone=0 AND tree.kind='file' AND cause.position>0 AND cause.tombstone_ancestor IS NULL "
    "AND cause.lazy_revision IS NULL AND tree.parent_item_id=?4 AND tree.name=?5 "
    "AND EXISTS(SELECT 1 FROM namespace_reservations AS reservation WHERE reservation.root_key=tree.root_key "
    "AND reservation.scope_id=tree.scope_id AND reservation.reservation_owner_kind='item' "
    "AND reservation.reservation_owner_id=tree.item_id AND reservation.parent_identity=?4 "
    "AND reservation.collision_key=?6 AND reservation.selected_name=?5)";

constexpr std::string_view subtree_stage_progress_sql =
    "SELECT declared_scope,root_item_id,row_count,expected_count,sealed FROM subtree_stage_headers "
    "WHERE root_key=?1 AND stage_id=?2";

// ?1 root, ?2 item, ?3 the creating operation.
constexpr std::string_view placeholder_target_sql =
    "SELECT reservation.selected_name,tree.kind,tree.revision,tree.size,tree.parent_item_id,tree.scope_id,"
    "scope.role,scope.virtual_path,link.link_token,link.identity_generation,link.link_state,"
    "platform.registration_tag,parent.kind,"
    "EXISTS(SELECT 1 FROM scope_root_identities AS parent_root WHERE parent_root.root_key=tree.root_key "
    "AND parent_root.scope_id=tree.scope_id AND parent_root.item_id=tree.parent_item_id),"
    "EXISTS(SELECT 1 FROM scope_root_identities AS own_root WHERE own_root.root_key=tree.root_key "
    "AND own_root.scope_id=tree.scope_id AND own_root.item_id=tree.item_id),"
    "parent_link.platform_local_identity,parent_link.link_state,parent_link.link_token,"
    "parent_link.identity_generation,state.remote_lifecycle,state.placeholder_presence,"
    "state.local_mutation_state,attempt.state,attempt.lease_generation,state.platform_identity_generation,"
    "reservation.collision_key,tree.modified_unix_ms "
    "FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "JOIN sync_root_platforms AS platform ON platform.root_key=tree.root_key AND platform.platform='windows' "
    "LEFT JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.item_id=tree.parent_item_id "
    "AND parent.scope_id=tree.scope_id AND parent.tombstone=0 "
    "LEFT JOIN platform_item_links AS parent_link ON parent_link.root_key=parent.root_key "
    "AND parent_link.item_id=parent.item_id "
    "JOIN operation_tasks AS task ON task.root_key=tree.root_key AND task.operation_id=?3 "
    "AND task.intent='create_placeholder' AND task.expected_revision=tree.revision "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id) "
    "JOIN namespace_reservations AS reservation ON reservation.root_key=tree.root_key "
    "AND reservation.scope_id=tree.scope_id AND reservation.reservation_owner_kind='item' "
    "AND reservation.reservation_owner_id=tree.item_id AND reservation.parent_identity=tree.parent_item_id "
    "AND (reservation.selected_name=tree.name OR EXISTS(SELECT 1 FROM scope_root_identities AS own_root "
    "WHERE own_root.root_key=tree.root_key AND own_root.scope_id=tree.scope_id AND own_root.item_id=tree.item_id)) "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.tombstone=0";

constexpr std::string_view final_plan_task_intent_sql =
    "SELECT intent FROM final_plan_tasks WHERE root_key=?1 AND task_id=?2";

sql::Result<ItemPlacementRow> read_item_placement(const sql::Row& row) {
  ItemPlacementRow r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_item_id)(r.name)(r.kind)(r.revision)(r.applied_revision)(
             r.tombstone)
      .finish(std::move(r));
}

// The kind is read first: a kind column that does not read ends the read.
sql::Result<LiveTreeItemRow> read_live_tree_item(const sql::Row& row) {
  LiveTreeItemRow r;
  auto kind = row.text(4);
  if (!kind) return std::unexpected(std::move(kind.error()));
  r.kind = *kind == "file" ? TreeItemKind::file : TreeItemKind::folder;
  sql::RowColumns columns(row);
  columns(r.owner_id)(r.item_id)(r.parent_item_id)(r.name);
  std::string kind_again;
  columns(kind_again)(r.revision)(r.modified_unix_ms)(r.tombstone)(r.size)(r.content_hash);
  return columns.finish(std::move(r));
}

sql::Result<LiveItemStateRow> read_live_item_state(const sql::Row& row) {
  LiveItemStateRow r;
  return sql::RowColumns(row)(r.scope_id)(r.kind)(r.revision)(r.size)(r.content_hash)(r.local_mutation_state)(
             r.pending_remote_action)(r.conflict_state)(r.role)
      .finish(std::move(r));
}

sql::Result<ItemScopeRow> read_item_scope(const sql::Row& row) {
  ItemScopeRow r;
  return sql::RowColumns(row)(r.scope_id)(r.role)(r.revision)(r.tombstone)(r.kind).finish(std::move(r));
}

sql::Result<OfficeRemoteFileRow> read_office_remote_file(const sql::Row& row) {
  OfficeRemoteFileRow r;
  return sql::RowColumns(row)(r.parent_item_id)(r.name)(r.revision)(r.modified_unix_ms)(r.content_hash)(r.position)
      .finish(std::move(r));
}

sql::Result<SubtreeStageProgressRow> read_subtree_stage_progress(const sql::Row& row) {
  SubtreeStageProgressRow r;
  return sql::RowColumns(row)(r.declared_scope)(r.root_item_id)(r.row_count)(r.expected_count)(r.sealed)
      .finish(std::move(r));
}

sql::Result<PlanTaskIntent> read_plan_task_intent(const sql::Row& row) {
  PlanTaskIntent intent = PlanTaskIntent::upsert;
  sql::RowColumns columns(row);
  columns.word(intent, plan_task_intent_from_word);
  return columns.finish(intent);
}

}  // namespace

sql::Result<std::optional<ItemPlacementRow>> load_item_placement_row(sql::Connection& conn, const RootKey& root_key,
                                                                     std::string_view item_id) {
  return first_row(conn, item_placement_sql, {root_key.view(), item_id}, read_item_placement);
}

sql::Result<std::optional<LiveTreeItemRow>> load_live_tree_item_row(sql::Connection& conn, const RootKey& root_key,
                                                                    std::string_view scope_id,
                                                                    std::string_view item_id) {
  return first_row(conn, live_tree_item_sql, {root_key.view(), scope_id, item_id}, read_live_tree_item);
}

sql::Result<std::optional<LiveItemStateRow>> load_live_item_state_row(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view item_id) {
  return first_row(conn, live_item_state_sql, {root_key.view(), item_id}, read_live_item_state);
}

sql::Result<std::optional<ItemScopeRow>> load_item_scope_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id) {
  return first_row(conn, item_scope_sql, {root_key.view(), item_id}, read_item_scope);
}

sql::Result<std::optional<OfficeRemoteFileRow>> load_office_remote_file_row(sql::Connection& conn,
                                                                            const RootKey& root_key,
                                                                            const OfficeRemoteFileKey& k) {
  return first_row(conn, office_remote_file_sql,
                   {root_key.view(), k.item_id, k.scope_id, k.parent_item_id, k.name, k.collision_key},
                   read_office_remote_file);
}

sql::Result<std::optional<SubtreeStageProgressRow>> load_subtree_stage_progress_row(sql::Connection& conn,
                                                                                    const RootKey& root_key,
                                                                                    std::string_view stage_id) {
  return first_row(conn, subtree_stage_progress_sql, {root_key.view(), stage_id}, read_subtree_stage_progress);
}

sql::Result<std::optional<PlaceholderTargetRow>> load_placeholder_target_row(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             std::string_view item_id,
                                                                             const OperationId& operation_id) {
  return first_row(conn, placeholder_target_sql, {root_key.view(), item_id, operation_id.view()},
                   map_placeholder_target_row);
}

sql::Result<std::optional<PlanTaskIntent>> load_final_plan_task_intent(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view task_id) {
  return first_row(conn, final_plan_task_intent_sql, {root_key.view(), task_id}, read_plan_task_intent);
}

}  // namespace velmora::core
