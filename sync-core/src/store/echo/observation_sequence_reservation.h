#pragma once

// The sequence at which a local delete of an object is recorded. Entries
// beyond the caller's floor are tolerated only when they are deletes that
// were called off; any other gap refuses the delete and leaves a description
// of the gap in the calling thread's delete refusal detail.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace observation_sequence_reservation_sql {
// ?1 root, ?2 object, ?3 floor, ?4 next: the entries of the gap joined with
// their proposals (an entry without one counts once): the rows capped at 5,
// then whether any is a non-delete (or has no proposal), pending, completed
// or cancelled.
inline constexpr std::string_view gap_census =
    "SELECT MIN(COUNT(*),5),"
    "MIN(COALESCE(SUM(proposal.proposal_id IS NULL OR proposal.proposal_kind<>'delete'),0),1),"
    "MIN(COALESCE(SUM(proposal.completion_state='pending'),0),1),"
    "MIN(COALESCE(SUM(proposal.completion_state='completed'),0),1),"
    "MIN(COALESCE(SUM(proposal.completion_state='cancelled'),0),1)"
    " FROM local_observation_journal AS journal"
    " LEFT JOIN preoperation_proposals AS proposal ON proposal.root_key=journal.root_key"
    " AND proposal.event_id=journal.event_id"
    " WHERE journal.root_key=?1 AND journal.local_object_id=?2 AND journal.sequence>?3 AND journal.sequence<?4";
inline constexpr std::string_view object_kind =
    "SELECT kind FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
}  // namespace observation_sequence_reservation_sql

// The sequence for the new entry. A gap other than called-off deletes is
// {write, invalid_stored_data} after the detail is recorded; the highest
// sequence at the largest integer {load, invalid_stored_data}; a failed read
// {load, sqlite}. Writes nothing to the database.
std::expected<std::int64_t, StoreError> reserve_observation_sequence(StateStore& store, const RootKey& root_key,
                                                                     const LocalObjectId& local_object_id,
                                                                     std::int64_t floor);

}  // namespace velmora::core
