#include "store/operation_tasks/item_statements.h"

#include <utility>

#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view clear_collision_snapshot_sql =
    "UPDATE conflict_records SET collision_snapshot_required=0 WHERE root_key=?1 AND conflict_id=?2 "
    "AND collision_snapshot_required=1";

// One row per tree item; the value column is NULL when neither fingerprint
// is known.
constexpr std::string_view effective_fingerprint_sql =
    "SELECT CASE WHEN tree.kind='file' AND state.content_presence IN ('resident','partially_resident') "
    "AND state.content_version>0 AND state.content_bound_revision>=0 "
    "AND state.content_bound_revision<=state.applied_revision AND state.content_fingerprint IS NOT NULL "
    "THEN state.content_fingerprint ELSE tree.content_hash END "
    "FROM sync_tree_items AS tree LEFT JOIN item_runtime_states AS state "
    "ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

constexpr std::string_view drop_ranges_sql = "DELETE FROM resident_ranges WHERE root_key=?1 AND item_id=?2";
constexpr std::string_view whole_range_sql =
    "INSERT INTO resident_ranges(root_key,item_id,content_revision,range_start,range_end_exclusive,committed,"
    "checkpoint_revision) VALUES (?1,?2,?3,0,?4,1,?5)";

}  // namespace

std::expected<void, StoreError> clear_collision_snapshot_required(StateStore& store, const RootKey& root_key,
                                                                  std::string_view conflict_id) {
  auto changed = store.connection().execute(clear_collision_snapshot_sql, {root_key.view(), conflict_id});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed > 1) {
    return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
  }
  return {};
}

std::expected<EffectiveContentFingerprint, StoreError> load_effective_content_fingerprint(StateStore& store,
                                                                                          const RootKey& root_key,
                                                                                          std::string_view item_id) {
  auto row = store.connection().query_single_row(
      effective_fingerprint_sql, {root_key.view(), item_id}, [](const sql::Row& r) { return r.opt_text(0); },
      sql::Caching::uncached);
  if (!row) {
    if (row.error().is_no_rows()) return std::unexpected(StoreError::not_found("tree item"));
    return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  }
  return EffectiveContentFingerprint{std::move(*row)};
}

std::expected<void, StoreError> record_full_residency(StateStore& store, const RootKey& root_key,
                                                      std::string_view item_id, std::int64_t content_revision,
                                                      std::int64_t size, std::int64_t checkpoint_revision) {
  auto& conn = store.connection();
  if (auto dropped = conn.execute(drop_ranges_sql, {root_key.view(), item_id}); !dropped) {
    return std::unexpected(store_db_failure(StoreOperation::write, dropped.error()));
  }
  if (size < 1) return {};
  auto whole = conn.execute(whole_range_sql, {root_key.view(), item_id, content_revision, size, checkpoint_revision});
  if (!whole) return std::unexpected(store_db_failure(StoreOperation::write, whole.error()));
  return {};
}

}  // namespace velmora::core
