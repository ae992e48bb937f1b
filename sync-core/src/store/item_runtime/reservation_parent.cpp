#include "store/item_runtime/reservation_parent.h"

#include <utility>
#include <vector>

#include "model/operation/echo_placement_text.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/roots/parent_folder_certification.h"

namespace velmora::core {

namespace {

// ?1 root key, ?2 the placement's parent key (lower-case hex), ?3 the scope
// filter or NULL, ?4 1 in the sync-root-only mode.
constexpr sql::ConstText root_anchor_head =
    "SELECT identity.scope_id,identity.item_id FROM scope_root_identities AS identity "
    "JOIN sync_tree_items AS tree ON tree.root_key=identity.root_key AND tree.item_id=identity.item_id "
    "AND tree.scope_id=identity.scope_id "
    "JOIN sync_scopes AS scope ON scope.root_key=identity.root_key AND scope.scope_id=identity.scope_id "
    "LEFT JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id "
    "AND runtime.scope_id=tree.scope_id "
    "WHERE identity.root_key=?1 AND tree.kind='folder' AND (?3 IS NULL OR identity.scope_id=?3) "
    "AND tree.tombstone=0 AND scope.role IN ('owner','collaborator') AND ?4=?4 AND ";
constexpr sql::ConstText root_anchor_tail = " ORDER BY identity.scope_id LIMIT 2";
constexpr sql::ConstText runtime_clean = "runtime.local_mutation_state='clean' AND runtime.conflict_state='none'";
constexpr sql::ConstText sync_root_folder =
    "scope.virtual_path='/' AND EXISTS(SELECT 1 FROM root_authority_state AS state "
    "JOIN root_authority_generations AS generation ON generation.root_key=state.root_key "
    "AND generation.authority_generation=state.active_authority_generation "
    "WHERE state.root_key=?1 AND lower(hex(generation.root_directory_identity))=?2)";
constexpr auto applied_scope_root =
    "(tree.revision>0 AND runtime.applied_revision=tree.revision AND " + runtime_clean + ")";
constexpr auto mode1_condition = "(" + applied_scope_root + " OR (tree.revision=0 AND runtime.item_id IS NULL))";

constexpr auto root_anchor_strict_sql = root_anchor_head +
                                        "runtime.item_id IS NOT NULL AND tree.revision>0 AND "
                                        "runtime.applied_revision>0 AND " +
                                        runtime_clean + root_anchor_tail;
constexpr auto root_anchor_unmaterialised_sql = root_anchor_head + mode1_condition + root_anchor_tail;
constexpr auto root_anchor_with_sync_root_sql = root_anchor_head + "(" + mode1_condition + " OR (tree.revision=0 AND " +
                                                sync_root_folder + " AND (runtime.item_id IS NULL OR "
                                                "(runtime.applied_revision=0 AND " + runtime_clean + "))))" +
                                                root_anchor_tail;
constexpr auto root_anchor_sync_root_only_sql =
    root_anchor_head + sync_root_folder +
    " AND ((tree.revision>0 AND runtime.applied_revision=tree.revision) OR (tree.revision=0 AND "
    "runtime.applied_revision=0) OR (tree.revision=0 AND runtime.item_id IS NULL)) "
    "AND (runtime.item_id IS NULL OR (" + runtime_clean + "))" + root_anchor_tail;

// The folder the parent local object is linked to. A parent whose only news
// is an unplanned metadata change still counts as clean.
constexpr auto platform_directory_text =
    "SELECT tree.scope_id,tree.item_id FROM local_objects AS parent "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=parent.root_key AND runtime.item_id=parent.linked_item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=parent.root_key AND tree.item_id=parent.linked_item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE parent.root_key=?1 AND lower(hex(parent.platform_key))=?2 AND parent.lifecycle='present' "
    "AND" + parent_folder_sql::clean_or_metadata_dirty +
    " AND parent.linked_item_id IS NOT NULL AND parent.linked_scope_id=tree.scope_id "
    "AND runtime.scope_id=tree.scope_id AND runtime.applied_revision=tree.revision AND tree.revision>=0 "
    "AND runtime.local_mutation_state='clean' AND runtime.conflict_state='none' "
    "AND tree.kind='folder' AND tree.tombstone=0 AND (?3 IS NULL OR tree.scope_id=?3) "
    "AND scope.role IN ('owner','collaborator') AND ?4=?4 "
    "ORDER BY parent.last_order DESC LIMIT 2";
constexpr std::string_view platform_directory_sql = platform_directory_text;

// ?2 the item id. The item's own reservation under a tree parent that is
// gone (or only an unmaterialised folder whose own parent is gone).
constexpr std::string_view root_anchor_fallback_sql =
    "SELECT tree.scope_id,tree.parent_item_id FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.parent_item_id IS NOT NULL "
    "AND scope.virtual_path='/' AND scope.role='owner' AND (?3 IS NULL OR tree.scope_id=?3) "
    "AND ((tree.revision>0 AND runtime.applied_revision=tree.revision) "
    "OR (?4=1 AND tree.revision=0 AND runtime.applied_revision=0)) "
    "AND tree.tombstone=0 AND runtime.local_mutation_state='clean' AND runtime.conflict_state='none' "
    "AND EXISTS(SELECT 1 FROM namespace_reservations AS reservation WHERE reservation.root_key=tree.root_key "
    "AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=tree.item_id "
    "AND reservation.scope_id=tree.scope_id AND reservation.parent_identity=tree.parent_item_id) "
    "AND NOT EXISTS(SELECT 1 FROM sync_tree_items AS up WHERE up.root_key=tree.root_key "
    "AND up.item_id=tree.parent_item_id AND up.scope_id=tree.scope_id AND up.tombstone=0 "
    "AND NOT (up.kind='folder' AND up.revision=0 AND NOT EXISTS(SELECT 1 FROM item_runtime_states AS up_runtime "
    "WHERE up_runtime.root_key=up.root_key AND up_runtime.item_id=up.item_id) "
    "AND (up.parent_item_id IS NULL OR NOT EXISTS(SELECT 1 FROM sync_tree_items AS grand "
    "WHERE grand.root_key=up.root_key AND grand.item_id=up.parent_item_id AND grand.scope_id=up.scope_id "
    "AND grand.tombstone=0)))) "
    "ORDER BY tree.scope_id LIMIT 2";

std::string_view root_anchor_sql(ParentAdmission mode) {
  switch (mode) {
    case ParentAdmission::strict: return root_anchor_strict_sql.view();
    case ParentAdmission::unmaterialised_scope_root: return root_anchor_unmaterialised_sql.view();
    case ParentAdmission::with_sync_root_folder: return root_anchor_with_sync_root_sql.view();
    case ParentAdmission::sync_root_folder_only: return root_anchor_sync_root_only_sql.view();
  }
  return root_anchor_strict_sql.view();
}

struct ParentRow {
  std::string scope_id;
  std::string item_id;
};

sql::Result<ParentRow> read_parent_row(const sql::Row& row) {
  ParentRow r;
  return sql::RowColumns(row)(r.scope_id)(r.item_id).finish(std::move(r));
}

}  // namespace

std::expected<std::optional<ReservationParent>, StoreError> resolve_reservation_parent(
    StateStore& store, const RootKey& root_key, std::string_view placement,
    std::optional<std::string_view> scope_filter, std::optional<std::string_view> item_id, ParentAdmission mode) {
  return resolve_reservation_parent(store.connection(), root_key, placement, scope_filter, item_id, mode);
}

std::expected<std::optional<ReservationParent>, StoreError> resolve_reservation_parent(
    sql::Connection& conn, const RootKey& root_key, std::string_view placement,
    std::optional<std::string_view> scope_filter, std::optional<std::string_view> item_id, ParentAdmission mode) {
  auto fields = read_echo_placement_texts(placement);
  if (!fields || !is_sized_text(fields->collision_key) || !is_sized_text(fields->component)) return std::nullopt;
  if (fields->parent_platform_key.size() != 64) return std::nullopt;
  const bool root_anchor = fields->parent_kind == "root_anchor";

  const std::int64_t sync_root_only = mode == ParentAdmission::sync_root_folder_only ? 1 : 0;
  auto rows = conn.query_rows(root_anchor ? root_anchor_sql(mode) : platform_directory_sql,
                              {root_key.view(), fields->parent_platform_key, scope_filter, sync_root_only},
                              read_parent_row, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (root_anchor && rows->empty() && item_id) {
    rows = conn.query_rows(root_anchor_fallback_sql, {root_key.view(), *item_id, scope_filter, sync_root_only},
                           read_parent_row, sql::Caching::uncached);
    if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  }
  if (rows->size() != 1) return std::nullopt;
  ParentRow& row = rows->front();
  if (!is_sized_text(row.scope_id) || !is_sized_text(row.item_id)) return std::nullopt;
  return ReservationParent{std::move(row.scope_id), std::move(row.item_id), std::move(fields->collision_key),
                           std::move(fields->component)};
}

}  // namespace velmora::core
