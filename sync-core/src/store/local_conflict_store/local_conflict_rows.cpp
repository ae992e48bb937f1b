#include "store/local_conflict_store/local_conflict_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<PositiveCollisionMatch> read_positive_collision_match(const sql::Row& row) {
  PositiveCollisionMatch r;
  return sql::RowColumns(row)(r.local_identity)(r.local_change_sequence).finish(std::move(r));
}

sql::Result<SavedCopySourceCandidate> read_saved_copy_source_candidate(const sql::Row& row) {
  SavedCopySourceCandidate r;
  sql::RowColumns c(row);
  c(r.local_object_id)(r.platform_key)(r.platform_identity_generation)(r.local_change_sequence);
  c(r.creation_evidence)(r.current_modified_100ns)(r.current_size)(r.journal_id)(r.observed_usn);
  c(r.current_placement)(r.base_remote_revision)(r.base_content_version)(r.base_fingerprint);
  return c.finish(std::move(r));
}

sql::Result<CompletedSourceFacts> read_completed_source_facts(const sql::Row& row) {
  CompletedSourceFacts r;
  sql::RowColumns c(row);
  c(r.conflict_id)(r.generation)(r.creation_evidence)(r.modified_100ns)(r.size)(r.journal_id)(r.usn)(r.placement);
  return c.finish(std::move(r));
}

sql::Result<CompletedChildSourceRow> read_completed_child_source_row(const sql::Row& row) {
  CompletedChildSourceRow r;
  return sql::RowColumns(row)(r.conflict_id)(r.generation)(r.local_object_id)(r.sequence).finish(std::move(r));
}

sql::Result<LineageUploadRow> read_lineage_upload_row(const sql::Row& row) {
  LineageUploadRow r;
  return sql::RowColumns(row)(r.operation_id)(r.upload_unstarted).finish(std::move(r));
}

sql::Result<RecoveryReservationRow> read_recovery_reservation_row(const sql::Row& row) {
  RecoveryReservationRow r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_identity)(r.selected_name)(r.collision_key).finish(std::move(r));
}

sql::Result<RecoveryParentReservationRow> read_recovery_parent_reservation_row(const sql::Row& row) {
  RecoveryParentReservationRow r;
  return sql::RowColumns(row)(r.scope_id)(r.selected_name)(r.collision_key).finish(std::move(r));
}

sql::Result<RetiredProjectionObservationRow> read_retired_projection_observation_row(const sql::Row& row) {
  RetiredProjectionObservationRow r;
  return sql::RowColumns(row)(r.operation_id)(r.kind).finish(std::move(r));
}

sql::Result<std::string> read_recovery_collision_key(const sql::Row& row) { return row.text(0); }

sql::Result<std::string> read_retired_projection_candidate_id(const sql::Row& row) { return row.text(0); }

}  // namespace velmora::core
