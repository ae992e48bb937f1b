#pragma once

// Whether the journal entries of a local object between two sequences are
// all deletes that were proposed, accepted and then called off: such entries
// leave the object where it was, so the next observation may follow them.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace cancelled_delete_gap_sql {
// ?1 root, ?2 object, ?3 lower, ?4 upper (both excluded): the entries in the
// gap that are cancelled deletions of the object as it still stands.
inline constexpr std::string_view count_cancelled_deletes =
    "SELECT COUNT(*) FROM local_observation_journal AS journal"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=journal.root_key"
    " AND proposal.event_id=journal.event_id"
    " JOIN local_objects AS object ON object.root_key=journal.root_key"
    " AND object.local_object_id=journal.local_object_id"
    " WHERE journal.root_key=?1 AND journal.local_object_id=?2 AND journal.sequence>?3 AND journal.sequence<?4"
    " AND journal.source='cfapi' AND journal.kind='deleted' AND journal.status IN ('suppressed','settled')"
    " AND journal.planned_operation_id IS NULL"
    " AND proposal.local_object_id=journal.local_object_id AND proposal.sequence=journal.sequence"
    " AND proposal.proposal_kind='delete' AND proposal.decision_state='accepted'"
    " AND proposal.completion_state='cancelled'"
    " AND journal.before_placement=object.current_placement AND proposal.source_placement=object.current_placement"
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence"
    " AND NOT EXISTS(SELECT 1 FROM directory_delete_seals AS seal WHERE seal.root_key=proposal.root_key"
    " AND seal.proposal_id=proposal.proposal_id)";
}  // namespace cancelled_delete_gap_sql

// True when every sequence strictly between `lower` and `upper` holds such
// an entry (an empty gap holds vacuously); a failed read is {load, sqlite}.
std::expected<bool, StoreError> only_cancelled_deletes_between(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::int64_t lower, std::int64_t upper);

}  // namespace velmora::core
