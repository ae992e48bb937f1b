#include "store/roots/validation_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<LocalObjectValidationRow> read_local_object_validation_row(const sql::Row& row) {
  LocalObjectValidationRow r;
  sql::RowColumns c(row);
  c(r.rowid)(r.root_key)(r.local_object_id);
  read_local_object_columns(c, r.object);
  return c.finish(std::move(r));
}

sql::Result<ObservationJournalValidationRow> read_observation_journal_validation_row(const sql::Row& row) {
  ObservationJournalValidationRow r;
  sql::RowColumns c(row);
  c(r.rowid)(r.root_key)(r.event_id)(r.local_object_id)(r.sequence)(r.source)(r.kind)(r.observed_platform_key);
  c(r.observed_generation)(r.observed_creation_evidence)(r.observed_journal_id)(r.observed_usn);
  c(r.observed_size)(r.observed_modified_100ns)(r.before_placement)(r.after_placement)(r.suppression_key);
  c(r.suppression_operation_id)(r.planned_operation_id)(r.status)(r.observed_unix_ms)(r.durable_order);
  c(r.replay_facts_digest);
  return c.finish(std::move(r));
}

sql::Result<ReplacementLaneValidationRow> read_replacement_lane_validation_row(const sql::Row& row) {
  ReplacementLaneValidationRow r;
  sql::RowColumns c(row);
  c(r.rowid)(r.root_key)(r.old_local_object_id)(r.new_local_object_id)(r.terminal_scan_id);
  c(r.old_lifecycle)(r.new_lifecycle)(r.old_kind)(r.new_kind)(r.old_current_placement)(r.new_current_placement);
  c(r.old_local_change_sequence)(r.new_local_change_sequence)(r.old_linked_item_id)(r.new_linked_item_id);
  c(r.old_linked_scope_id)(r.new_linked_scope_id)(r.new_platform_key)(r.new_platform_identity_generation);
  c(r.new_creation_evidence)(r.new_observed_usn)(r.new_last_event_id);
  return c.finish(std::move(r));
}

sql::Result<TerminalDeletionValidationRow> read_terminal_deletion_validation_row(const sql::Row& row) {
  TerminalDeletionValidationRow r;
  sql::RowColumns c(row);
  c(r.rowid)(r.root_key)(r.local_object_id)(r.deletion_sequence)(r.preterminal_clean)(r.preterminal_lifecycle);
  c(r.preterminal_dirty_state)(r.preterminal_identity_generation)(r.preterminal_linked_item_id);
  c(r.preterminal_linked_scope_id)(r.preterminal_base_revision)(r.preterminal_base_content_version);
  c(r.preterminal_base_fingerprint)(r.preterminal_placement)(r.preterminal_reservation_digest);
  c(r.preterminal_facts_digest)(r.object_lifecycle)(r.object_dirty_state)(r.object_platform_identity_generation);
  c(r.object_linked_item_id)(r.object_linked_scope_id)(r.object_base_remote_revision);
  c(r.object_base_content_version)(r.object_base_fingerprint)(r.object_current_placement);
  return c.finish(std::move(r));
}

sql::Result<NativeEchoAckValidationRow> read_native_echo_ack_validation_row(const sql::Row& row) {
  NativeEchoAckValidationRow r;
  sql::RowColumns c(row);
  c(r.operation_id)(r.root_key)(r.expected_mutation_kind)(r.ack_state)(r.ack_usn);
  return c.finish(std::move(r));
}

}  // namespace velmora::core
