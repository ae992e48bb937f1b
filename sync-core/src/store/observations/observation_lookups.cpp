#include "store/observations/observation_lookups.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view unsettled_later_observation_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 AND sequence>?3 "
    "AND status NOT IN ('settled','suppressed'))";
constexpr std::string_view earlier_planned_creation_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND kind='created' AND sequence<?3 AND planned_operation_id=?4 AND status='planned')";
// The settled form needs the upload's latest attempt to be a leased retry
// that succeeded after its receipt was reconciled at the echo's revision.
constexpr std::string_view observation_planned_for_source_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal AS journal "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=journal.root_key "
    "AND source_attempt.operation_id=journal.planned_operation_id "
    "WHERE journal.root_key=?1 AND journal.planned_operation_id=?2 AND journal.local_object_id=?3 "
    "AND journal.sequence=?4 "
    "AND (journal.status='planned' OR (?6 AND journal.status='settled' "
    "AND EXISTS(SELECT 1 FROM mutation_echo_expectations echo "
    "JOIN mutation_receipts receipt USING(root_key,operation_id) "
    "JOIN operation_attempts upload_attempt USING(root_key,operation_id) "
    "WHERE echo.root_key=journal.root_key AND echo.operation_id=?5 "
    "AND echo.local_object_id=journal.local_object_id AND echo.sequence=journal.sequence "
    "AND echo.expected_mutation_kind='file_update' AND echo.echo_state='echoed' AND echo.response_state='responded' "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision "
    "AND upload_attempt.state='succeeded' AND upload_attempt.failure_category IS NULL "
    "AND upload_attempt.finished_unix_ms IS NOT NULL AND upload_attempt.attempt_number>0 "
    "AND upload_attempt.lease_generation>0 "
    "AND upload_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest "
    "WHERE latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id)))) "
    "AND source_attempt.attempt_number=0 AND source_attempt.state='succeeded' "
    "AND source_attempt.lease_generation IS NULL AND source_attempt.started_unix_ms IS NULL "
    "AND source_attempt.finished_unix_ms=0 AND source_attempt.retry_count=0 AND source_attempt.checkpoint_revision=0 "
    "AND source_attempt.failure_category IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=source_attempt.root_key "
    "AND other.operation_id=source_attempt.operation_id AND other.attempt_number<>0) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS dependency WHERE dependency.root_key=?1 "
    "AND dependency.operation_id=?5)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS dependency WHERE dependency.root_key=?1 "
    "AND dependency.operation_id=?5 AND dependency.depends_on_operation_id=?2))";
constexpr std::string_view completed_proposal_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals p "
    "JOIN local_observation_journal journal ON journal.root_key=p.root_key AND journal.event_id=p.event_id "
    "AND journal.local_object_id=p.local_object_id AND journal.sequence=p.sequence "
    "JOIN mutation_echo_expectations echo ON echo.root_key=p.root_key AND echo.operation_id=p.operation_id "
    "WHERE p.root_key=?1 AND p.local_object_id=?2 AND p.operation_id=?3 "
    "AND p.proposal_kind=echo.expected_mutation_kind AND p.decision_state='accepted' "
    "AND p.completion_state='completed' AND p.sequence=echo.sequence "
    "AND p.source_placement=journal.before_placement AND p.destination_placement=journal.after_placement "
    "AND p.destination_placement=echo.expected_placement "
    "AND p.sealed_upload_operation_id IS NULL AND p.sealed_upload_attempt_number IS NULL "
    "AND journal.status='settled' AND journal.planned_operation_id=p.operation_id "
    "AND journal.suppression_operation_id IS NULL AND journal.suppression_key IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals other WHERE other.root_key=p.root_key "
    "AND other.local_object_id=p.local_object_id AND other.proposal_id<>p.proposal_id "
    "AND other.decision_state IN ('pending','accepted') AND other.completion_state='pending'))";

// Form 0 names the hand-off attempt, still running or waiting to retry;
// form 1 names none, its attempt cancelled for the editor before any effect.
constexpr std::string_view office_handoff_proposal_valid_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals proposal "
    "JOIN local_objects object USING(root_key,local_object_id) "
    "JOIN local_observation_journal journal ON journal.root_key=proposal.root_key "
    "AND journal.event_id=proposal.event_id "
    "JOIN platform_item_links link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "JOIN item_runtime_states state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_tree_items tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id "
    "JOIN sync_scopes scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN root_authority_state authority ON authority.root_key=proposal.root_key "
    "JOIN remote_apply_checkpoints checkpoint ON checkpoint.root_key=link.root_key AND checkpoint.item_id=link.item_id "
    "JOIN remote_apply_lease_facts lease ON lease.root_key=checkpoint.root_key "
    "AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number "
    "JOIN operation_attempts attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "WHERE proposal.root_key=?1 AND proposal.proposal_id=?2 AND proposal.decision_state='pending' "
    "AND ((?17=0 AND proposal.office_handoff_operation_id=?6 AND proposal.office_handoff_attempt_number=?7) "
    "OR (?17=1 AND proposal.office_handoff_operation_id IS NULL AND proposal.office_handoff_attempt_number IS NULL)) "
    "AND proposal.completion_state='pending' AND proposal.callback_correlation_hash=?3 "
    "AND proposal.deadline_unix_ms>?4 AND authority.active_authority_generation=?5 "
    "AND checkpoint.operation_id=?6 AND checkpoint.attempt_number=?7 "
    "AND checkpoint.phase IN ('running_lease','cache_committed','handle_inspected') "
    "AND checkpoint.effect='refresh_resident' "
    "AND ((?17=0 AND checkpoint.terminal_disposition IS NULL AND attempt.state IN ('running','waiting_retry')) "
    "OR (?17=1 AND checkpoint.terminal_disposition='pre_effect_local_editor_handoff' AND attempt.state='cancelled' "
    "AND attempt.failure_category='local_mutation_superseded')) "
    "AND checkpoint.revision=tree.revision AND state.pending_revision=tree.revision "
    "AND state.pending_remote_action='content' AND state.conflict_state='none' "
    "AND scope.role IN ('owner','collaborator') AND tree.scope_id=link.scope_id "
    "AND object.linked_scope_id=link.scope_id "
    "AND object.lifecycle='present' AND object.platform_key=?8 AND object.creation_evidence=?9 "
    "AND object.journal_id=?10 AND object.observed_usn<=?11 AND object.current_size=?12 "
    "AND object.current_modified_100ns=?13 AND object.current_placement=?14 "
    "AND proposal.source_placement=object.current_placement "
    "AND journal.observed_platform_key=object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence AND journal.observed_journal_id=object.journal_id "
    "AND journal.observed_usn=object.observed_usn AND journal.observed_size=object.current_size "
    "AND journal.observed_modified_100ns=object.current_modified_100ns "
    "AND lease.prior_identity_generation=?15 AND object.platform_identity_generation=?15 "
    "AND state.platform_identity_generation=?15 AND lease.target_identity_generation=?16 "
    "AND checkpoint.identity_generation=?16 AND link.identity_generation=CASE WHEN ?17=1 THEN ?15 ELSE ?16 END "
    "AND lease.source_local_identity=object.platform_key AND link.platform_local_identity=object.platform_key "
    "AND link.link_token=checkpoint.link_token AND link.link_state='present' "
    "AND state.applied_revision=object.base_remote_revision AND object.base_content_version=state.base_content_version "
    "AND object.base_fingerprint=state.base_content_fingerprint)";

}  // namespace

std::expected<bool, StoreError> unsettled_later_observation_exists(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence) {
  return ask_store_predicate(store, unsettled_later_observation_sql,
                             {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> earlier_planned_creation_exists(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::int64_t sequence,
                                                                std::string_view planned_operation_id) {
  return ask_store_predicate(store, earlier_planned_creation_sql,
                             {root_key.view(), local_object_id.bytes(), sequence, planned_operation_id});
}

std::expected<bool, StoreError> observation_planned_for_source(StateStore& store, const RootKey& root_key,
                                                               const PlannedSourceObservation& o) {
  return ask_store_predicate(store, observation_planned_for_source_sql,
                             {root_key.view(), o.source_operation_id, o.local_object_id.bytes(), o.sequence,
                              o.upload_operation_id, o.accept_settled});
}

std::expected<bool, StoreError> completed_proposal_settled(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           std::string_view operation_id) {
  return ask_store_predicate(store, completed_proposal_settled_sql,
                             {root_key.view(), local_object_id.bytes(), operation_id});
}

std::expected<bool, StoreError> office_handoff_proposal_valid(StateStore& store, const RootKey& root_key,
                                                              const OfficeHandoffFacts& f) {
  return ask_store_predicate(
      store, office_handoff_proposal_valid_sql,
      {root_key.view(), f.proposal_id, f.callback_correlation_hash, f.now_unix_ms, f.authority_generation,
       f.handoff_operation_id, f.handoff_attempt_number, f.platform_key.bytes(), f.creation_evidence, f.journal_id,
       f.max_observed_usn, f.size, f.modified_100ns, f.placement, f.prior_identity_generation,
       f.target_identity_generation, f.cancelled_for_editor ? 1 : 0});
}

}  // namespace velmora::core
