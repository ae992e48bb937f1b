#include "store/conflicts/conflict_record_row.h"

#include <utility>

namespace velmora::core {

namespace {

// Reads one column into its field unless an earlier column already failed,
// so that the first failure is the one reported and no later column is read.
class ColumnReader {
 public:
  explicit ColumnReader(const sql::Row& row) : row_(row) {}

  template <class T>
  void operator()(T& field, sql::Result<T> (sql::Row::*read)(int) const) {
    if (failure_) return;
    auto v = (row_.*read)(next_);
    if (!v) {
      failure_ = std::move(v.error());
      return;
    }
    field = std::move(*v);
    ++next_;
  }

  std::optional<sql::DatabaseError>& failure() noexcept { return failure_; }

 private:
  const sql::Row& row_;
  int next_ = 0;
  std::optional<sql::DatabaseError> failure_;
};

}  // namespace

sql::Result<ConflictRecord> read_conflict_record_row(const sql::Row& row) {
  using R = sql::Row;
  ConflictRecord r;
  ColumnReader read(row);
  read(r.conflict_id, &R::text);                           // 0
  read(r.item_id, &R::text);                               // 1
  read(r.scope_id, &R::text);                              // 2
  read(r.local_identity, &R::opt_blob);                    // 3
  read(r.conflict_kind, &R::text);                         // 4
  read(r.conflict_state, &R::text);                        // 5
  read(r.source_events_json, &R::text);                    // 6
  read(r.base_revision, &R::opt_i64);                      // 7
  read(r.base_content_version, &R::opt_i64);               // 8
  read(r.base_fingerprint, &R::opt_text);                  // 9
  read(r.pending_revision, &R::opt_i64);                   // 10
  read(r.pending_fingerprint, &R::opt_text);               // 11
  read(r.frozen_local_sequence, &R::opt_i64);              // 12
  read(r.protected_desired_placement_json, &R::opt_text);  // 13
  read(r.selected_conflict_placement_json, &R::opt_text);  // 14
  read(r.selected_recovery_placement_json, &R::opt_text);  // 15
  read(r.preservation_operation_id, &R::opt_text);         // 16
  read(r.apply_operation_id, &R::opt_text);                // 17
  read(r.upload_operation_id, &R::opt_text);               // 18
  read(r.milestones, &R::i64);                             // 19
  read(r.blocking_reason, &R::opt_text);                   // 20
  read(r.resolution_reason, &R::opt_text);                 // 21
  read(r.active_tail_generation, &R::opt_i64);             // 22
  read(r.collision_snapshot_required, &R::i64);            // 23
  read(r.collision_detected_timestamp, &R::opt_text);      // 24
  read(r.conflict_original_name, &R::opt_text);            // 25
  read(r.remote_source_position, &R::opt_i64);             // 26
  if (read.failure()) return std::unexpected(std::move(*read.failure()));
  return r;
}

std::expected<std::vector<ConflictRecord>, StoreError> read_conflict_record_page(sql::Connection& conn,
                                                                                 std::string_view root_key,
                                                                                 std::string_view after_conflict_id) {
  auto rows = conn.query_rows(conflict_record_page_sql, {root_key, after_conflict_id, conflict_record_page_size},
                              read_conflict_record_row);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

}  // namespace velmora::core
