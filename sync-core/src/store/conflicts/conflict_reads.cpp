#include "store/conflicts/conflict_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<VerifiedConflictCopyUpload> read_verified_conflict_copy_upload(const sql::Row& row) {
  VerifiedConflictCopyUpload r;
  return sql::RowColumns(row)(r.conflict_id)(r.upload_operation_id).finish(std::move(r));
}

sql::Result<AcknowledgedApplyItemState> read_acknowledged_apply_item_state(const sql::Row& row) {
  AcknowledgedApplyItemState r;
  sql::RowColumns c(row);
  c(r.pending_revision)
      .word(r.pending_remote_action, pending_remote_action_from_word)
      .word(r.local_mutation_state, local_mutation_state_from_word)
      .word(r.conflict_state, conflict_state_from_word);
  c(r.link_identity_generation)(r.link_token).word(r.content_presence, content_presence_from_word);
  c(r.content_version)(r.content_bound_revision)(r.content_fingerprint)(r.conflict_id);
  return c.finish(std::move(r));
}

sql::Result<RecoveryRegistrationWorkState> read_recovery_registration_state(const sql::Row& row) {
  RecoveryRegistrationWorkState r;
  return sql::RowColumns(row)(r.state)(r.candidate_ordinal)(r.marker_token)(r.work_revision).finish(std::move(r));
}

sql::Result<StartedPendingRegistration> read_started_pending_registration(const sql::Row& row) {
  StartedPendingRegistration r;
  return sql::RowColumns(row)(r.registration_generation)(r.marker_token)(r.marker_version)(r.candidate_ordinal)
      .finish(std::move(r));
}

sql::Result<RegistrationOrdinal> read_registration_ordinal(const sql::Row& row) {
  RegistrationOrdinal r;
  return sql::RowColumns(row)(r.candidate_ordinal)(r.work_revision).finish(std::move(r));
}

sql::Result<PreservationCleanup> read_preservation_cleanup(const sql::Row& row) {
  PreservationCleanup r;
  return sql::RowColumns(row)(r.destination_identity)(r.cleanup_revision).finish(std::move(r));
}

sql::Result<PreservationDispatch> read_preservation_dispatch(const sql::Row& row) {
  PreservationDispatch r;
  return sql::RowColumns(row)(r.phase)(r.dispatch_started_phase)(r.selected_parent_identity)(
             r.operation_creation_token)
      .finish(std::move(r));
}

sql::Result<PreservationOutcomeFacts> read_preservation_outcome_facts(const sql::Row& row) {
  PreservationOutcomeFacts r;
  return sql::RowColumns(row)(r.attempt_effect_started)(r.destination_identity)(r.cleanup_revision)(
             r.failure_category)(r.retirement_disposition)
      .finish(std::move(r));
}

sql::Result<StartedPreservationAttempt> read_started_preservation_attempt(const sql::Row& row) {
  StartedPreservationAttempt r;
  sql::RowColumns c(row);
  c(r.attempt_number)(r.family_id)(r.family_generation)(r.operation_revision)(r.lease_generation);
  c(r.frozen_source_identity)(r.frozen_fingerprint);
  return c.finish(std::move(r));
}

sql::Result<PreservationParentSelection> read_preservation_parent_selection(const sql::Row& row) {
  PreservationParentSelection r;
  sql::RowColumns c(row);
  c(r.has_selected_recovery_placement)(r.selected_parent_kind)(r.selected_parent_identity);
  c(r.selected_parent_link_token)(r.selected_parent_identity_generation)(r.scope_virtual_path);
  return c.finish(std::move(r));
}

sql::Result<std::string> find_conflict_id(sql::Connection& conn, std::string_view finder, const ConflictApplyKey& key) {
  return conn.query_single_row(finder, {key.root_key.view(), key.item_id, key.apply_operation_id, key.pending_revision},
                               [](const sql::Row& row) { return row.text(0); });
}

}  // namespace velmora::core
