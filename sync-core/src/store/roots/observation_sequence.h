#pragma once

// Where the next journal entry of a local object goes. Entries beyond the
// sequence a caller has accounted for are tolerated only when they are
// deletes that were called off, or one pending accepted delete at the top
// that nothing has planned yet; anything else means the journal moved on.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace observation_sequence_sql {
// ?1 root, ?2 object, ?3 floor.
inline constexpr std::string_view max_observation_sequence =
    "SELECT MAX(?3,COALESCE(MAX(sequence),?3)) FROM local_observation_journal WHERE root_key=?1"
    " AND local_object_id=?2";
// ?1 root, ?2 object, ?3 sequence: the entry there is a pending 'cfapi'
// delete of the object as it stands, accepted and not yet acted on.
inline constexpr std::string_view pending_delete_proposal_at_sequence =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal AS journal"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=journal.root_key"
    " AND proposal.event_id=journal.event_id"
    " JOIN local_objects AS object ON object.root_key=journal.root_key"
    " AND object.local_object_id=journal.local_object_id"
    " WHERE journal.root_key=?1 AND journal.local_object_id=?2 AND journal.sequence=?3"
    " AND object.lifecycle='present' AND object.dirty_state IN ('clean','dirty')"
    " AND proposal.local_object_id=journal.local_object_id AND proposal.sequence=journal.sequence"
    " AND proposal.proposal_kind='delete' AND proposal.decision_state='accepted'"
    " AND proposal.completion_state='pending' AND proposal.operation_id IS NULL"
    " AND proposal.sealed_upload_operation_id IS NULL AND proposal.sealed_upload_attempt_number IS NULL"
    " AND proposal.source_placement=object.current_placement AND proposal.destination_placement IS NULL"
    " AND journal.source='cfapi' AND journal.kind='deleted' AND journal.status='pending'"
    " AND journal.planned_operation_id IS NULL AND journal.suppression_key IS NULL"
    " AND journal.suppression_operation_id IS NULL"
    " AND journal.before_placement=object.current_placement AND journal.after_placement IS NULL"
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence"
    " AND journal.observed_journal_id IS object.journal_id AND journal.observed_usn IS object.observed_usn"
    " AND journal.observed_usn>0"
    " AND NOT EXISTS(SELECT 1 FROM directory_delete_seals AS seal WHERE seal.root_key=proposal.root_key"
    " AND seal.proposal_id=proposal.proposal_id AND seal.phase<>'accepted')"
    " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=journal.root_key"
    " AND snapshot.local_object_id=journal.local_object_id AND snapshot.sequence=journal.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=journal.root_key"
    " AND echo.local_object_id=journal.local_object_id AND echo.sequence=journal.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=journal.root_key"
    " AND EXISTS(SELECT 1 FROM json_each(task.source_event_ids) AS source WHERE source.value=journal.event_id)))";
}  // namespace observation_sequence_sql

enum class ObservationSequenceKind : std::uint8_t {
  current = 0,                 // nothing beyond the floor
  after_cancelled_deletes = 1, // carries the next free sequence
  at_pending_delete = 2,       // carries the pending delete's own sequence
  blocked = 3,
};

struct ObservationSequenceOutcome {
  ObservationSequenceKind kind = ObservationSequenceKind::current;
  std::int64_t sequence = 0;  // meaningful for kinds 1 and 2

  friend bool operator==(const ObservationSequenceOutcome&, const ObservationSequenceOutcome&) = default;
};

// Read-only, in the caller's transaction. A highest sequence at the largest
// integer is {load, invalid_stored_data}; a failed read {load, sqlite}.
std::expected<ObservationSequenceOutcome, StoreError> next_observation_sequence(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const LocalObjectId& local_object_id,
                                                                                std::int64_t floor);

// The object's highest journal sequence, or `floor` when that is higher.
std::expected<std::int64_t, StoreError> max_observation_sequence(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::int64_t floor);

}  // namespace velmora::core
