#pragma once

// The single-row reads around a local object's history and commitments: its
// journal entries, pre-operation proposals, replacement lanes and bind
// obligations, stable snapshots and name reservations. One fixed text and one
// reader each, run inside the caller's transaction; whether a missing row is
// an answer is the caller's. Words stay text. A journal entry by its event id
// is `read_observation_event_row` of the dispatch rows, which holds that
// read's one text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace journal_read_sql {

// Read as plain text: a planned entry without its operation fails the read.
inline constexpr std::string_view planned_operation_of_event =
    "SELECT planned_operation_id FROM local_observation_journal WHERE root_key=?1 AND event_id=?2"
    " AND status='planned'";
inline constexpr std::string_view set_planned_operation_of_event =
    "SELECT planned_operation_id FROM local_observation_journal WHERE root_key=?1 AND event_id=?2"
    " AND status='planned' AND planned_operation_id IS NOT NULL";
inline constexpr std::string_view latest_planned_operation_for_objects =
    "SELECT journal.planned_operation_id FROM local_observation_journal AS journal WHERE journal.root_key=?1"
    " AND (journal.local_object_id=?2 OR journal.local_object_id=?3) AND journal.planned_operation_id IS NOT NULL"
    " ORDER BY journal.durable_order DESC LIMIT 1";
inline constexpr std::string_view journal_entry_state =
    "SELECT local_object_id,sequence,planned_operation_id,status,kind FROM local_observation_journal"
    " WHERE root_key=?1 AND event_id=?2";
inline constexpr std::string_view journal_entry_at_sequence =
    "SELECT observed_platform_key,observed_generation,observed_size,after_placement,kind,planned_operation_id,status"
    " FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 AND sequence=?3";
inline constexpr std::string_view journal_entry_replay_facts =
    "SELECT local_object_id,sequence,durable_order,planned_operation_id,observed_generation,replay_facts_digest"
    " FROM local_observation_journal WHERE root_key=?1 AND event_id=?2";
inline constexpr std::string_view planned_entry_for_operation =
    "SELECT event_id,kind FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 AND sequence=?3"
    " AND planned_operation_id=?4 AND status='planned'";
// The open entries of object ?2: all of them, the creations among them, and
// those that are not a quiet scan observation of exactly the identity ?3..?6
// at placement ?7. Always one row.
inline constexpr std::string_view count_open_journal_entries =
    "SELECT COUNT(*),COALESCE(SUM(kind='created'),0),COALESCE(SUM(NOT(source='watcher_scan'"
    " AND status IN ('pending','coalesced') AND planned_operation_id IS NULL AND suppression_operation_id IS NULL"
    " AND kind IN ('created','content_modified','metadata_modified') AND observed_platform_key=?3"
    " AND observed_generation=?4 AND observed_creation_evidence=?5 AND observed_journal_id=?6 AND observed_usn>0"
    " AND after_placement=?7)),0) FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2"
    " AND status IN ('pending','coalesced','planned','blocked')";
inline constexpr std::string_view proposal_local_object =
    "SELECT local_object_id FROM preoperation_proposals WHERE root_key=?1 AND proposal_id=?2";
inline constexpr std::string_view proposal_event =
    "SELECT event_id FROM preoperation_proposals WHERE root_key=?1 AND proposal_id=?2 AND local_object_id=?3";
inline constexpr std::string_view accepted_pending_proposal =
    "SELECT proposal_id FROM preoperation_proposals WHERE root_key=?1 AND event_id=?2 AND local_object_id=?3"
    " AND decision_state='accepted' AND completion_state='pending'";
inline constexpr std::string_view proposal_with_rename_entry =
    "SELECT proposal.proposal_id,proposal.proposal_kind,proposal.source_placement,proposal.destination_placement,"
    "proposal.decision_state,proposal.completion_state,proposal.operation_id,proposal.sealed_upload_operation_id,"
    "proposal.sealed_upload_attempt_number FROM preoperation_proposals AS proposal"
    " JOIN local_observation_journal AS rename ON rename.root_key=proposal.root_key"
    " AND rename.event_id=proposal.event_id WHERE proposal.root_key=?1 AND proposal.event_id=?2"
    " AND proposal.local_object_id=?3 AND proposal.sequence=rename.sequence"
    " AND proposal.destination_placement=rename.after_placement";
inline constexpr std::string_view bind_obligation_state =
    "SELECT state FROM local_replacement_bind_obligations WHERE root_key=?1 AND file_update_operation_id=?2";
inline constexpr std::string_view retryable_pending_bind =
    "SELECT file_update_operation_id FROM local_replacement_bind_obligations WHERE root_key=?1"
    " AND new_local_object_id=?2 AND state='pending'"
    " AND ((attempt_count=0 AND failure_category IS NULL) OR (attempt_count>0 AND failure_category='file_in_use'))";
// An object is old on one lane and new on another at most; the first row
// the database gives is the answer.
inline constexpr std::string_view replacement_lane_of_object =
    "SELECT old_local_object_id,new_local_object_id FROM local_replacement_lanes WHERE root_key=?1"
    " AND (old_local_object_id=?2 OR new_local_object_id=?2)";
inline constexpr std::string_view stable_content_snapshot =
    "SELECT size,checksum_algorithm,checksum,platform_identity_generation,platform_key,snapshot_state"
    " FROM stable_content_snapshots WHERE root_key=?1 AND local_object_id=?2 AND sequence=?3";
inline constexpr std::string_view object_reservation =
    "SELECT scope_id,parent_identity,collision_key,selected_name FROM namespace_reservations WHERE root_key=?1"
    " AND reservation_owner_kind='local_object' AND reservation_local_object_id=?2";
inline constexpr std::string_view reservation_owner_and_name =
    "SELECT reservation_owner_kind,reservation_owner_id,selected_name FROM namespace_reservations WHERE root_key=?1"
    " AND scope_id=?2 AND parent_identity=?3 AND collision_key=?4";
inline constexpr std::string_view reservation_owner =
    "SELECT reservation_owner_kind,reservation_owner_id FROM namespace_reservations WHERE root_key=?1"
    " AND scope_id=?2 AND parent_identity=?3 AND collision_key=?4";
// Keyed by the recovery id alone: ?1 is that id, not a root.
inline constexpr std::string_view conflict_attention_state =
    "SELECT review_state,presence_state FROM local_conflict_attention WHERE recovery_id=?1";

}  // namespace journal_read_sql

// `planned_operation_id` is plain: an unplanned entry fails the read.
struct JournalEntryState {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string planned_operation_id;
  std::string status;
  std::string kind;
};

struct JournalEntryAtSequence {
  sql::Bytes observed_platform_key;
  std::int64_t observed_generation = 0;
  std::int64_t observed_size = 0;
  std::optional<std::string> after_placement;
  std::string kind;
  std::string planned_operation_id;  // plain, as above
  std::string status;
};

struct JournalEntryReplayFacts {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::int64_t durable_order = 0;
  std::optional<std::string> planned_operation_id;
  std::int64_t observed_generation = 0;
  sql::Bytes replay_facts_digest;
};

struct PlannedJournalEntry {
  std::string event_id;
  std::string kind;
};

struct OpenJournalCounts {
  std::int64_t open = 0;
  std::int64_t created = 0;
  std::int64_t not_quiet = 0;

  friend bool operator==(const OpenJournalCounts&, const OpenJournalCounts&) = default;
};

struct ProposalWithRenameEntry {
  std::string proposal_id;
  std::string proposal_kind;
  std::string source_placement;
  std::string destination_placement;
  std::string decision_state;
  std::string completion_state;
  std::string operation_id;
  std::optional<std::string> sealed_upload_operation_id;
  std::optional<std::int64_t> sealed_upload_attempt_number;
};

struct ReplacementLaneSides {
  sql::Bytes old_local_object_id;
  sql::Bytes new_local_object_id;
};

struct StableSnapshotFacts {
  std::int64_t size = 0;
  std::string checksum_algorithm;
  sql::Bytes checksum;
  std::int64_t platform_identity_generation = 0;
  sql::Bytes platform_key;
  std::string snapshot_state;
};

struct ObjectReservation {
  std::string scope_id;
  std::string parent_identity;
  std::string collision_key;
  std::string selected_name;
};

struct ReservationOwnerAndName {
  std::string owner_kind;
  std::string owner_id;
  std::optional<std::string> selected_name;  // read only by the statement that selects it
};

struct ConflictAttentionState {
  std::string review_state;
  std::string presence_state;
};

sql::Result<JournalEntryState> read_journal_entry_state(const sql::Row& row);
sql::Result<JournalEntryAtSequence> read_journal_entry_at_sequence(const sql::Row& row);
sql::Result<JournalEntryReplayFacts> read_journal_entry_replay_facts(const sql::Row& row);
sql::Result<PlannedJournalEntry> read_planned_journal_entry(const sql::Row& row);
sql::Result<OpenJournalCounts> read_open_journal_counts(const sql::Row& row);
sql::Result<ProposalWithRenameEntry> read_proposal_with_rename_entry(const sql::Row& row);
sql::Result<ReplacementLaneSides> read_replacement_lane_sides(const sql::Row& row);
sql::Result<StableSnapshotFacts> read_stable_snapshot_facts(const sql::Row& row);
sql::Result<ObjectReservation> read_object_reservation(const sql::Row& row);
sql::Result<ReservationOwnerAndName> read_reservation_owner_and_name(const sql::Row& row);
sql::Result<ReservationOwnerAndName> read_reservation_owner(const sql::Row& row);
sql::Result<ConflictAttentionState> read_conflict_attention_state(const sql::Row& row);

}  // namespace velmora::core
