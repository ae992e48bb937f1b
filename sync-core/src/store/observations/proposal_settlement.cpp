#include "store/observations/proposal_settlement.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "store/operation_store/activity_store/office_handoff_checks.h"
#include "store/db/row_columns.h"
#include "store/roots/active_authority.h"
#include "store/db/sql.h"
#include "store/db/store_step_label.h"
#include "store/db/store_transaction.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {
namespace {

// The refresh the editor's rename would interrupt, and the rename's own
// journal event from the same file identity the refresh was leased against.
constexpr std::string_view unaccepted_office_renames_sql =
    "SELECT proposal.proposal_id, proposal.event_id, checkpoint.phase, checkpoint.terminal_disposition,"
    " proposal.source_placement, proposal.destination_placement"
    " FROM preoperation_proposals AS proposal"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=proposal.root_key"
    "  AND checkpoint.operation_id=proposal.office_handoff_operation_id"
    "  AND checkpoint.attempt_number=proposal.office_handoff_attempt_number AND checkpoint.effect='refresh_resident'"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=proposal.root_key"
    "  AND lease.operation_id=proposal.office_handoff_operation_id"
    "  AND lease.attempt_number=proposal.office_handoff_attempt_number"
    " JOIN local_observation_journal AS event ON event.root_key=proposal.root_key AND event.event_id=proposal.event_id"
    "  AND event.source='cfapi' AND event.kind='renamed' AND event.local_object_id=proposal.local_object_id"
    "  AND event.sequence=proposal.sequence AND event.observed_platform_key=lease.source_local_identity"
    "  AND event.observed_generation=lease.prior_identity_generation"
    "  AND event.before_placement=proposal.source_placement AND event.after_placement=proposal.destination_placement"
    " WHERE proposal.root_key=?1 AND proposal.decision_state='pending' AND proposal.completion_state='pending'"
    " AND proposal.proposal_kind='rename' AND proposal.office_handoff_operation_id IS NOT NULL"
    " AND (?2 IS NULL OR proposal.callback_correlation_hash=?2)"
    " ORDER BY proposal.rowid LIMIT ?3";

// A later rename of a file already handed to an editor, and the accepted,
// cancelled rename that carried the hand-off (the origin).
constexpr std::string_view followup_renames_sql =
    "SELECT current.proposal_id, current.event_id, current.sequence, object.local_change_sequence,"
    " origin.proposal_id, origin.event_id, origin.sequence, object.local_object_id"
    " FROM preoperation_proposals AS current"
    " JOIN local_objects AS object ON object.root_key=current.root_key"
    "  AND object.local_object_id=current.local_object_id"
    " JOIN preoperation_proposals AS origin ON origin.root_key=current.root_key"
    "  AND origin.local_object_id=current.local_object_id AND origin.proposal_id<>current.proposal_id"
    "  AND origin.decision_state='accepted' AND origin.completion_state='cancelled'"
    "  AND origin.office_handoff_operation_id IS NOT NULL"
    " WHERE current.root_key=?1 AND current.decision_state='pending' AND current.completion_state='pending'"
    " AND current.proposal_kind='rename' AND current.office_handoff_operation_id IS NULL"
    " AND (?2 IS NULL OR current.callback_correlation_hash=?2)"
    " ORDER BY current.rowid, origin.rowid LIMIT ?3";

constexpr std::string_view settlement_suppress_event_sql =
    "UPDATE local_observation_journal SET status='suppressed' WHERE root_key=?1 AND event_id=?2"
    " AND status='pending' AND planned_operation_id IS NULL AND suppression_operation_id IS NULL";

constexpr std::string_view reject_proposal_sql =
    "UPDATE preoperation_proposals SET decision_state='rejected', completion_state='cancelled'"
    " WHERE root_key=?1 AND proposal_id=?2 AND decision_state='pending' AND completion_state='pending'";
constexpr std::string_view reject_followup_sql =
    "UPDATE preoperation_proposals SET decision_state='rejected', completion_state='cancelled'"
    " WHERE root_key=?1 AND proposal_id=?2 AND decision_state='pending' AND completion_state='pending'"
    " AND office_handoff_operation_id IS NULL AND office_handoff_attempt_number IS NULL";

constexpr std::string_view unaccepted_intent_label = "office_editor_unaccepted_intent_rejected";

struct OfficeRename {
  std::string proposal_id;
  std::string event_id;
  std::string phase;
  std::optional<std::string> terminal_disposition;
  std::string source_placement;
  std::string destination_placement;
};

sql::Result<OfficeRename> read_office_rename(const sql::Row& row) {
  OfficeRename r;
  return sql::RowColumns(row)(r.proposal_id)(r.event_id)(r.phase)(r.terminal_disposition)(r.source_placement)(
             r.destination_placement)
      .finish(std::move(r));
}

// The refresh has not yet touched the file, and the rename is the editor's
// move of the document aside to a temporary name.
bool rejectable(const OfficeRename& r) {
  const bool before_effect = r.phase == "running_lease" || r.phase == "cache_committed" || r.phase == "handle_inspected";
  const bool live = !r.terminal_disposition || *r.terminal_disposition == "blocked_mismatch";
  return before_effect && live && is_temporary_file_rename(r.source_placement, r.destination_placement);
}

struct FollowupRename {
  std::string proposal_id;
  std::string event_id;
  std::int64_t sequence = 0;
  std::int64_t object_change_sequence = 0;
  std::string origin_proposal_id;
  std::string origin_event_id;
  std::int64_t origin_sequence = 0;
  sql::Bytes local_object_id;
};

sql::Result<FollowupRename> read_followup_rename(const sql::Row& row) {
  FollowupRename r;
  return sql::RowColumns(row)(r.proposal_id)(r.event_id)(r.sequence)(r.object_change_sequence)(
             r.origin_proposal_id)(r.origin_event_id)(r.origin_sequence)(r.local_object_id)
      .finish(std::move(r));
}

// A follow-up is settled with its origin only while the hand-off still holds
// and the editor's renames reach it without a gap.
std::expected<void, StoreError> check_followup(StateStore& store, const RootKey& root_key, const FollowupRename& r) {
  auto object = LocalObjectId::from_bytes(r.local_object_id);
  if (!object) return broken_stored_data("follow-up rename: local object id");
  auto basis = load_office_handoff_basis(store, root_key, *object, r.origin_proposal_id, r.origin_event_id,
                                         "cancelled");
  if (!basis) return std::unexpected(std::move(basis.error()));
  if (!*basis) return refuse_input("follow-up rename " + r.proposal_id + ": the hand-off no longer holds");
  auto chain = load_rename_journal_chain(store, root_key, *object, r.object_change_sequence, r.sequence,
                                         r.origin_proposal_id, r.origin_sequence, r.proposal_id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  if (r.sequence == std::numeric_limits<std::int64_t>::max() || *chain != std::optional(r.sequence + 1))
    return refuse_input("follow-up rename " + r.proposal_id + ": the editor's renames do not reach it");
  return {};
}

std::expected<void, StoreError> change_one(sql::Connection& conn, std::string_view sql, const RootKey& root_key,
                                           const std::string& id) {
  auto changed = conn.execute(sql, {root_key.view(), id});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1) return std::unexpected(StoreError::invalid_input("proposal or journal event moved on"));
  return {};
}

}  // namespace

std::expected<std::size_t, StoreError> settle_preoperation_proposals(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation,
    const std::optional<std::array<std::uint8_t, 32>>& callback_correlation_hash, std::size_t limit) {
  if (limit == 0 || limit > max_proposal_settlement) return refuse_input("proposal settlement limit");
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::immediate, [&]() -> std::expected<std::size_t, StoreError> {
    if (!sql::fits_integer(authority_generation)) return refuse_input("authority generation out of range");
    auto active = read_active_authority_generation(conn, root_key.view());
    if (!active && !active.error().is_no_rows())
      return std::unexpected(store_db_failure(StoreOperation::load, active.error()));
    if (!active || *active != std::optional(static_cast<std::int64_t>(authority_generation)))
      return refuse_input("authority generation is not the root's active one");

    auto renames = conn.query_rows(unaccepted_office_renames_sql,
                                   {root_key.view(), callback_correlation_hash, static_cast<std::int64_t>(limit)},
                                   &read_office_rename);
    if (!renames) return std::unexpected(store_row_failure(StoreOperation::load, renames.error(), "office rename"));
    for (const OfficeRename& rename : *renames) {
      if (!rejectable(rename)) return refuse_input("office rename " + rename.proposal_id + " cannot be rejected");
      set_store_step_label(unaccepted_intent_label);
      if (auto done = change_one(conn, settlement_suppress_event_sql, root_key, rename.event_id); !done)
        return std::unexpected(std::move(done.error()));
      if (auto done = change_one(conn, reject_proposal_sql, root_key, rename.proposal_id); !done)
        return std::unexpected(std::move(done.error()));
    }
    const std::size_t settled = renames->size();
    if (settled >= limit) return settled;

    auto followups = conn.query_rows(followup_renames_sql,
                                     {root_key.view(), callback_correlation_hash, static_cast<std::int64_t>(limit)},
                                     &read_followup_rename);
    if (!followups)
      return std::unexpected(store_row_failure(StoreOperation::load, followups.error(), "follow-up rename"));
    std::size_t count = settled;
    for (const FollowupRename& rename : *followups) {
      if (count >= limit) break;
      if (auto checked = check_followup(store, root_key, rename); !checked)
        return std::unexpected(std::move(checked.error()));
      if (auto done = change_one(conn, settlement_suppress_event_sql, root_key, rename.event_id); !done)
        return std::unexpected(std::move(done.error()));
      if (auto done = change_one(conn, reject_followup_sql, root_key, rename.proposal_id); !done)
        return std::unexpected(std::move(done.error()));
      ++count;
    }
    return count;
  });
}

}  // namespace velmora::core
