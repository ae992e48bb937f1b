#include "store/operation_store/activity_store/office_handoff_validation.h"

#include <array>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace {

// What accepting the editor's rename wrote, in one transaction: the attempt
// cancelled at the acceptance's time, the checkpoint closed before its
// effect, and the proposal accepted.
constexpr std::string_view unsound_handed_off_checkpoint_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint"
    " LEFT JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    " AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " WHERE checkpoint.terminal_disposition='pre_effect_local_editor_handoff' AND ("
    " checkpoint.effect<>'refresh_resident'"
    " OR checkpoint.phase NOT IN ('running_lease','cache_committed','handle_inspected')"
    " OR NOT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " AND attempt.state='cancelled' AND attempt.failure_category='local_mutation_superseded'"
    " AND attempt.finished_unix_ms IS NOT NULL AND attempt.not_before_unix_ms IS NULL)"
    " OR lease.root_key IS NULL OR lease.item_kind<>'file'"
    " OR lease.target_identity_generation<>checkpoint.identity_generation"
    " OR lease.target_identity_generation<>lease.prior_identity_generation+1"
    " OR (SELECT COUNT(*) FROM preoperation_proposals AS proposal WHERE proposal.root_key=checkpoint.root_key"
    " AND proposal.office_handoff_operation_id=checkpoint.operation_id"
    " AND proposal.office_handoff_attempt_number=checkpoint.attempt_number"
    " AND proposal.decision_state='accepted')<>1"
    " OR NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    " AND object.local_object_id=proposal.local_object_id"
    " WHERE proposal.root_key=checkpoint.root_key AND proposal.office_handoff_operation_id=checkpoint.operation_id"
    " AND proposal.office_handoff_attempt_number=checkpoint.attempt_number AND proposal.decision_state='accepted'"
    " AND proposal.proposal_kind='rename' AND object.platform_key=lease.source_local_identity)))";

// Only the attempt is required: the proposal pins it, while the checkpoint
// row is not pinned and a clean-up of applied work may one day remove it.
constexpr std::string_view unsound_accepted_handoff_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal"
    " WHERE proposal.office_handoff_operation_id IS NOT NULL AND proposal.decision_state='accepted' AND ("
    " NOT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=proposal.root_key"
    " AND attempt.operation_id=proposal.office_handoff_operation_id"
    " AND attempt.attempt_number=proposal.office_handoff_attempt_number"
    " AND attempt.state='cancelled' AND attempt.failure_category='local_mutation_superseded')"
    " OR EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint WHERE checkpoint.root_key=proposal.root_key"
    " AND checkpoint.operation_id=proposal.office_handoff_operation_id"
    " AND checkpoint.attempt_number=proposal.office_handoff_attempt_number"
    " AND checkpoint.terminal_disposition IS NOT 'pre_effect_local_editor_handoff')))";

}  // namespace

std::expected<void, StoreError> validate_office_handoffs(sql::Connection& conn) {
  constexpr std::array<std::string_view, 2> findings = {unsound_handed_off_checkpoint_sql,
                                                        unsound_accepted_handoff_sql};
  for (std::string_view query : findings) {
    auto found = conn.query_i64(query, {}, sql::Caching::uncached);
    if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
    if (*found != 0) {
      return std::unexpected(
          StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, std::nullopt));
    }
  }
  return {};
}

}  // namespace velmora::core
