#include "store/conflicts/conflict_record_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<ConflictRecord> read_conflict_record_row(const sql::Row& row) {
  ConflictRecord r;
  sql::RowColumns columns(row);
  columns(r.conflict_id)(r.item_id)(r.scope_id)(r.local_identity)(r.conflict_kind)(r.conflict_state);  // 0-5
  columns(r.source_events_json)(r.base_revision)(r.base_content_version)(r.base_fingerprint);         // 6-9
  columns(r.pending_revision)(r.pending_fingerprint)(r.frozen_local_sequence);                         // 10-12
  columns(r.protected_desired_placement_json)(r.selected_conflict_placement_json);                    // 13-14
  columns(r.selected_recovery_placement_json)(r.preservation_operation_id)(r.apply_operation_id);     // 15-17
  columns(r.upload_operation_id)(r.milestones)(r.blocking_reason)(r.resolution_reason);                // 18-21
  columns(r.active_tail_generation)(r.collision_snapshot_required)(r.collision_detected_timestamp);    // 22-24
  columns(r.conflict_original_name)(r.remote_source_position);                                         // 25-26
  return columns.finish(std::move(r));
}

std::expected<std::vector<ConflictRecord>, StoreError> read_conflict_record_page(sql::Connection& conn,
                                                                                 const RootKey& root_key,
                                                                                 std::string_view after_conflict_id) {
  auto rows = conn.query_rows(conflict_record_page_sql, {root_key.view(), after_conflict_id, conflict_record_page_size},
                              read_conflict_record_row);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

}  // namespace velmora::core
