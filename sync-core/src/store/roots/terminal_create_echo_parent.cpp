#include "store/roots/terminal_create_echo_parent.h"

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_parent_sql =
    "SELECT echo.expected_parent_item_id FROM mutation_echo_expectations AS echo"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key AND tree.item_id=?3"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN namespace_reservations AS reservation ON reservation.root_key=tree.root_key"
    " AND reservation.scope_id=tree.scope_id AND reservation.parent_identity=tree.parent_item_id"
    " AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=tree.item_id"
    " AND reservation.collision_key=?4 AND reservation.selected_name=?5"
    " WHERE echo.root_key=?1 AND echo.local_object_id=?2"
    " AND echo.expected_mutation_kind IN ('file_create','folder_create') AND echo.authority_generation=?6"
    " AND echo.expected_placement=?7 AND echo.expected_item_id IS NULL AND echo.response_state='responded'"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>=0"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS target WHERE target.root_key=handoff.root_key"
    " AND target.operation_id=handoff.mutation_operation_id AND target.state='succeeded'"
    " AND target.lease_generation IS NOT NULL"
    " AND target.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=target.root_key AND latest.operation_id=target.operation_id))"
    " AND tree.scope_id=?8 AND tree.tombstone=0 AND scope.role IN ('owner','collaborator')"
    " AND NOT EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=tree.root_key"
    " AND link.item_id=tree.item_id)"
    " ORDER BY echo.operation_id LIMIT 1";

}  // namespace

std::expected<std::optional<std::string>, StoreError> terminal_create_echo_parent(sql::Connection& conn,
                                                                                 const RootKey& root_key,
                                                                                 const TerminalCreateEcho& c) {
  auto parent = sql::optional_row(conn.query_single_row(
      echo_parent_sql,
      {root_key.view(), sql::blob(c.local_object_id.view()), c.created_item_id, c.collision_key, c.component,
       c.authority_generation, c.placement, c.scope_id},
      [](const sql::Row& row) { return row.opt_text(0); }, sql::Caching::uncached));
  if (!parent) return std::unexpected(store_db_failure(StoreOperation::load, parent.error()));
  if (!*parent || !**parent) return std::nullopt;
  return std::move(**parent);
}

}  // namespace velmora::core
