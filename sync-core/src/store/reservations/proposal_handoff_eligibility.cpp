#include "store/reservations/proposal_handoff_eligibility.h"

#include <span>

namespace velmora::core {
namespace {

constexpr std::string_view eligible_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " JOIN local_observation_journal AS event ON event.root_key=proposal.root_key AND event.event_id=proposal.event_id"
    " JOIN root_authority_state AS auth ON auth.root_key=proposal.root_key"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=proposal.root_key"
    "  AND checkpoint.operation_id=?6 AND checkpoint.attempt_number=?7"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    "  AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    "  AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " JOIN platform_item_links AS link ON link.root_key=checkpoint.root_key AND link.item_id=checkpoint.item_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " WHERE proposal.root_key=?1 AND proposal.proposal_id=?2 AND proposal.callback_correlation_hash=?3"
    " AND proposal.decision_state='pending' AND proposal.completion_state='pending'"
    " AND proposal.deadline_unix_ms>?4 AND auth.active_authority_generation=?5"
    " AND CASE WHEN ?17=0 THEN proposal.office_handoff_operation_id=?6 AND proposal.office_handoff_attempt_number=?7"
    "  AND checkpoint.terminal_disposition IS NULL AND attempt.state IN ('running', 'waiting_retry')"
    "  ELSE proposal.office_handoff_operation_id IS NULL AND proposal.office_handoff_attempt_number IS NULL"
    "  AND checkpoint.terminal_disposition='pre_effect_local_editor_handoff' AND attempt.state='cancelled'"
    "  AND attempt.failure_category='local_mutation_superseded' END"
    " AND checkpoint.phase IN ('running_lease', 'cache_committed', 'handle_inspected')"
    " AND checkpoint.effect='refresh_resident' AND checkpoint.revision=tree.revision"
    " AND tree.revision=state.pending_revision AND state.pending_remote_action='content'"
    " AND state.conflict_state='none' AND scope.role IN ('owner', 'collaborator')"
    " AND link.scope_id=tree.scope_id AND state.scope_id=tree.scope_id"
    " AND object.linked_item_id=link.item_id AND object.linked_scope_id=tree.scope_id"
    " AND object.lifecycle='present' AND object.platform_key=?8 AND object.creation_evidence=?9"
    " AND object.journal_id=?10 AND object.observed_usn<=?11 AND object.current_size=?12"
    " AND object.current_modified_100ns=?13 AND object.current_placement=?14"
    " AND proposal.source_placement=object.current_placement"
    " AND event.local_object_id=object.local_object_id AND event.observed_platform_key=object.platform_key"
    " AND event.observed_generation=object.platform_identity_generation"
    " AND event.observed_creation_evidence=object.creation_evidence AND event.observed_journal_id IS object.journal_id"
    " AND event.observed_size=object.current_size AND event.observed_modified_100ns=object.current_modified_100ns"
    " AND lease.prior_identity_generation=?15 AND object.platform_identity_generation=?15"
    " AND state.platform_identity_generation=?15"
    " AND lease.target_identity_generation=?16 AND checkpoint.identity_generation=?16"
    " AND link.identity_generation=CASE WHEN ?17=1 THEN ?15 ELSE ?16 END"
    " AND lease.source_local_identity=object.platform_key AND link.platform_local_identity=object.platform_key"
    " AND link.link_token=checkpoint.link_token AND link.link_state='present'"
    " AND state.applied_revision=object.base_remote_revision"
    " AND object.base_content_version=state.base_content_version"
    " AND object.base_fingerprint=state.base_content_fingerprint)";

}  // namespace

std::expected<bool, StoreError> proposal_handoff_eligible(StateStore& store, const RootKey& root_key,
                                                          const ProposalAcceptanceRequest& request,
                                                          const CallbackFileFacts& facts,
                                                          std::int64_t authority_generation, std::int64_t now_unix_ms) {
  const sql::Param params[] = {root_key.view(),
                               request.proposal_id,
                               request.correlation_hash,
                               now_unix_ms,
                               authority_generation,
                               request.remote_apply_operation_id,
                               request.attempt_number,
                               facts.platform_key.bytes(),
                               facts.creation_evidence,
                               facts.journal_id,
                               facts.observed_usn,
                               facts.size,
                               facts.modified_100ns,
                               facts.placement,
                               request.prior_identity_generation,
                               request.target_identity_generation,
                               request.origin.has_value()};
  auto eligible = store.connection().query_i64(eligible_sql, std::span<const sql::Param>(params));
  if (!eligible) return std::unexpected(store_db_failure(StoreOperation::load, eligible.error()));
  return *eligible != 0;
}

}  // namespace velmora::core
