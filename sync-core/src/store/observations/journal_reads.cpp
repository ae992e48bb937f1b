#include "store/observations/journal_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<JournalEntryState> read_journal_entry_state(const sql::Row& row) {
  JournalEntryState r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.planned_operation_id)(r.status)(r.kind)
      .finish(std::move(r));
}

sql::Result<JournalEntryAtSequence> read_journal_entry_at_sequence(const sql::Row& row) {
  JournalEntryAtSequence r;
  sql::RowColumns c(row);
  c(r.observed_platform_key)(r.observed_generation)(r.observed_size)(r.after_placement)(r.kind);
  c(r.planned_operation_id)(r.status);
  return c.finish(std::move(r));
}

sql::Result<JournalEntryReplayFacts> read_journal_entry_replay_facts(const sql::Row& row) {
  JournalEntryReplayFacts r;
  sql::RowColumns c(row);
  c(r.local_object_id)(r.sequence)(r.durable_order)(r.planned_operation_id)(r.observed_generation);
  c(r.replay_facts_digest);
  return c.finish(std::move(r));
}

sql::Result<PlannedJournalEntry> read_planned_journal_entry(const sql::Row& row) {
  PlannedJournalEntry r;
  return sql::RowColumns(row)(r.event_id)(r.kind).finish(std::move(r));
}

sql::Result<OpenJournalCounts> read_open_journal_counts(const sql::Row& row) {
  OpenJournalCounts r;
  return sql::RowColumns(row)(r.open)(r.created)(r.not_quiet).finish(std::move(r));
}

sql::Result<ProposalWithRenameEntry> read_proposal_with_rename_entry(const sql::Row& row) {
  ProposalWithRenameEntry r;
  sql::RowColumns c(row);
  c(r.proposal_id)(r.proposal_kind)(r.source_placement)(r.destination_placement)(r.decision_state);
  c(r.completion_state)(r.operation_id)(r.sealed_upload_operation_id)(r.sealed_upload_attempt_number);
  return c.finish(std::move(r));
}

sql::Result<ReplacementLaneSides> read_replacement_lane_sides(const sql::Row& row) {
  ReplacementLaneSides r;
  return sql::RowColumns(row)(r.old_local_object_id)(r.new_local_object_id).finish(std::move(r));
}

sql::Result<StableSnapshotFacts> read_stable_snapshot_facts(const sql::Row& row) {
  StableSnapshotFacts r;
  sql::RowColumns c(row);
  c(r.size)(r.checksum_algorithm)(r.checksum)(r.platform_identity_generation)(r.platform_key)(r.snapshot_state);
  return c.finish(std::move(r));
}

sql::Result<ObjectReservation> read_object_reservation(const sql::Row& row) {
  ObjectReservation r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_identity)(r.collision_key)(r.selected_name).finish(std::move(r));
}

sql::Result<ReservationOwnerAndName> read_reservation_owner_and_name(const sql::Row& row) {
  ReservationOwnerAndName r;
  std::string name;
  auto read = sql::RowColumns(row)(r.owner_kind)(r.owner_id)(name).finish(std::move(r));
  if (read) read->selected_name = std::move(name);
  return read;
}

sql::Result<ReservationOwnerAndName> read_reservation_owner(const sql::Row& row) {
  ReservationOwnerAndName r;
  return sql::RowColumns(row)(r.owner_kind)(r.owner_id).finish(std::move(r));
}

sql::Result<ConflictAttentionState> read_conflict_attention_state(const sql::Row& row) {
  ConflictAttentionState r;
  return sql::RowColumns(row)(r.review_state)(r.presence_state).finish(std::move(r));
}

}  // namespace velmora::core
