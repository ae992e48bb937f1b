#include "store/echo/settled_update_chain.h"

#include <cstdint>
#include <string_view>

#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/operation_tasks/replacement_bind_checks.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 the first update. The chain follows content updates of the
// same object and item by revision, directly or across one acknowledged
// rename or move per hop; rows are not deduplicated, the depth bound alone
// ends the walk. A link in the chain counts once it crossed a namespace
// change and everything around it holds exactly what its echo left.
constexpr std::string_view settled_chain_sql =
    "WITH RECURSIVE settled_update_chain(operation_id,echo_revision,depth,namespace_hops) AS ("
    "SELECT seed.operation_id,seed.authoritative_echo_revision,0,0 FROM mutation_echo_expectations AS seed "
    "WHERE seed.root_key=?1 AND seed.operation_id=?2 AND seed.expected_mutation_kind='file_update' "
    "AND seed.response_state='responded' AND seed.echo_state='echoed' "
    "UNION ALL "
    "SELECT next.operation_id,next.authoritative_echo_revision,chain.depth+1,chain.namespace_hops "
    "FROM settled_update_chain AS chain "
    "JOIN mutation_echo_expectations AS prior ON prior.root_key=?1 AND prior.operation_id=chain.operation_id "
    "JOIN mutation_echo_expectations AS next ON next.root_key=prior.root_key "
    "AND next.local_object_id=prior.local_object_id AND next.expected_item_id=prior.expected_item_id "
    "WHERE chain.depth<32 AND next.expected_mutation_kind='file_update' "
    "AND next.expected_revision=chain.echo_revision "
    "AND next.response_state='responded' AND next.echo_state='echoed' "
    "UNION ALL "
    "SELECT next.operation_id,next.authoritative_echo_revision,chain.depth+1,chain.namespace_hops+1 "
    "FROM settled_update_chain AS chain "
    "JOIN mutation_echo_expectations AS prior ON prior.root_key=?1 AND prior.operation_id=chain.operation_id "
    "JOIN mutation_echo_expectations AS hop ON hop.root_key=prior.root_key "
    "AND hop.local_object_id=prior.local_object_id AND hop.expected_item_id=prior.expected_item_id "
    "JOIN native_echo_acknowledgements AS ack ON ack.root_key=hop.root_key AND ack.operation_id=hop.operation_id "
    "JOIN mutation_echo_expectations AS next ON next.root_key=prior.root_key "
    "AND next.local_object_id=prior.local_object_id AND next.expected_item_id=prior.expected_item_id "
    "WHERE chain.depth<32 AND hop.expected_mutation_kind IN ('rename','move') "
    "AND hop.expected_revision=chain.echo_revision AND hop.authority_generation=prior.authority_generation "
    "AND hop.response_state='responded' AND hop.echo_state='echoed' "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>0 "
    "AND next.expected_mutation_kind='file_update' AND next.expected_revision=hop.authoritative_echo_revision "
    "AND next.response_state='responded' AND next.echo_state='echoed') "
    "SELECT EXISTS(SELECT 1 FROM settled_update_chain AS chain "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=?1 AND echo.operation_id=chain.operation_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=echo.expected_item_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "AND link.scope_id=object.linked_scope_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "AND tree.scope_id=state.scope_id "
    "WHERE chain.depth>0 AND chain.namespace_hops>0 "
    "AND receipt.state='reconciled' AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) "
    "AND receipt.semantic_result IS NULL AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision AND receipt.content_version>0 "
    "AND state.applied_revision=chain.echo_revision AND state.base_revision=echo.authoritative_echo_revision "
    "AND state.base_content_version=receipt.content_version "
    "AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint) "
    "AND state.local_mutation_state IN ('clean','dirty') AND state.pending_remote_action='none' "
    "AND state.conflict_state='none' "
    "AND object.lifecycle='present' AND object.dirty_state IN ('clean','dirty') "
    "AND object.linked_item_id=echo.expected_item_id AND object.linked_scope_id=state.scope_id "
    "AND object.base_remote_revision=echo.authoritative_echo_revision "
    "AND object.base_content_version=receipt.content_version AND object.base_content_size=echo.expected_size "
    "AND lower(object.base_fingerprint)=lower(echo.expected_fingerprint) "
    "AND object.platform_key=link.platform_local_identity AND object.platform_identity_generation=link.identity_generation "
    "AND object.observed_usn>=link.last_validated_usn AND link.link_state='present' "
    "AND tree.kind='file' AND tree.tombstone=0 AND tree.revision=echo.authoritative_echo_revision "
    "AND tree.parent_item_id=echo.expected_parent_item_id AND tree.size=echo.expected_size "
    "AND lower(tree.content_hash)=lower(echo.expected_fingerprint))";

// The bound update's later renames and moves, all of one query below. ?1
// root, ?2 the update (the origin). Every rename or move event of the
// origin's object after it, with the plan of the latest planned one before it
// (none: the origin itself is what it moved away from).
constexpr sql::ConstText namespace_steps_cte =
    "namespace_steps(event_id,sequence,prior_operation_id) AS NOT MATERIALIZED ("
    "SELECT step.event_id,step.sequence,(SELECT prior.planned_operation_id FROM local_observation_journal AS prior "
    "WHERE prior.root_key=step.root_key AND prior.local_object_id=step.local_object_id "
    "AND prior.sequence>origin.sequence AND prior.sequence<step.sequence AND prior.kind IN ('renamed','moved') "
    "AND prior.planned_operation_id IS NOT NULL ORDER BY prior.sequence DESC LIMIT 1) "
    "FROM mutation_echo_expectations AS origin "
    "JOIN local_observation_journal AS step ON step.root_key=origin.root_key "
    "AND step.local_object_id=origin.local_object_id AND step.sequence>origin.sequence "
    "WHERE origin.root_key=?1 AND origin.operation_id=?2 AND step.kind IN ('renamed','moved'))";

// A journal event `journal` observed the file the bind carried the content to.
constexpr sql::ConstText observed_bound_file =
    "journal.observed_platform_key=bind.new_platform_key AND journal.observed_generation=bind.new_identity_generation "
    "AND journal.observed_creation_evidence=bind.creation_evidence AND journal.observed_journal_id=bind.journal_id "
    "AND journal.observed_size=bind.logical_size";

// A local rename the user started and the system accepted, then called off:
// the file never left its place, so no edge has to explain it. Anything that
// planned, echoed, captured or listed the event disqualifies it.
constexpr auto cancelled_namespace_cte =
    "cancelled_namespace(event_id) AS NOT MATERIALIZED ("
    "SELECT journal.event_id FROM namespace_steps AS steps "
    "JOIN mutation_echo_expectations AS origin ON origin.root_key=?1 AND origin.operation_id=?2 "
    "JOIN local_replacement_bind_obligations AS bind ON bind.root_key=origin.root_key "
    "AND bind.file_update_operation_id=origin.operation_id AND bind.state='completed' "
    "JOIN local_objects AS object ON object.root_key=origin.root_key AND object.local_object_id=origin.local_object_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=origin.root_key AND journal.event_id=steps.event_id "
    "JOIN preoperation_proposals AS proposal ON proposal.root_key=journal.root_key "
    "AND proposal.event_id=journal.event_id AND proposal.local_object_id=journal.local_object_id "
    "AND proposal.sequence=journal.sequence "
    "LEFT JOIN mutation_echo_expectations AS prior ON prior.root_key=origin.root_key "
    "AND prior.operation_id=steps.prior_operation_id "
    "LEFT JOIN native_echo_acknowledgements AS prior_ack ON prior_ack.root_key=prior.root_key "
    "AND prior_ack.operation_id=prior.operation_id "
    "WHERE proposal.decision_state='accepted' AND proposal.completion_state='cancelled' "
    "AND proposal.proposal_kind IN ('rename','move') AND proposal.operation_id IS NULL "
    "AND proposal.sealed_upload_operation_id IS NULL AND proposal.sealed_upload_attempt_number IS NULL "
    "AND journal.source='cfapi' AND journal.status='suppressed' "
    "AND journal.kind=(CASE proposal.proposal_kind WHEN 'rename' THEN 'renamed' ELSE 'moved' END) "
    "AND journal.planned_operation_id IS NULL AND journal.suppression_operation_id IS NULL "
    "AND journal.before_placement=proposal.source_placement "
    "AND journal.after_placement=proposal.destination_placement "
    "AND journal.before_placement=(CASE WHEN steps.prior_operation_id IS NULL THEN origin.expected_placement "
    "ELSE prior.expected_placement END) AND " + observed_bound_file +
    " AND journal.observed_usn>=bind.completed_usn AND journal.observed_usn<=object.observed_usn "
    "AND journal.observed_usn>=(CASE WHEN steps.prior_operation_id IS NULL THEN bind.completed_usn "
    "ELSE prior_ack.ack_usn END) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=journal.root_key "
    "AND echo.local_object_id=journal.local_object_id AND echo.sequence=journal.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=journal.root_key "
    "AND snapshot.local_object_id=journal.local_object_id AND snapshot.sequence=journal.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task,json_each(CASE WHEN json_valid(task.source_event_ids) "
    "THEN task.source_event_ids END) AS listed WHERE task.root_key=journal.root_key "
    "AND listed.value=journal.event_id))";

// The plan `source` of edge `edge` at event `journal`: the namespace plan of
// that one event on the bound file, started from the update's result.
constexpr sql::ConstText plan_member = "json_extract(CASE WHEN json_valid(source.payload) THEN source.payload END,"
                                       "'$.payload.LocalMutationPlanV1.";
constexpr sql::ConstText plan_type = "json_type(CASE WHEN json_valid(source.payload) THEN source.payload END,"
                                     "'$.payload.LocalMutationPlanV1.";
constexpr auto edge_plan =
    "source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND json_valid(source.source_event_ids) AND json_array_length(source.source_event_ids)=1 "
    "AND json_type(source.source_event_ids,'$[0]')='text' "
    "AND json_extract(source.source_event_ids,'$[0]')=journal.event_id "
    "AND " + plan_member + "draft_intent')='namespace' AND " + plan_member + "lane.kind')='linked' "
    "AND " + plan_member + "lane.stable_item_id')=edge.expected_item_id "
    "AND " + plan_type + "identity_generation')='integer' "
    "AND " + plan_member + "identity_generation')=bind.new_identity_generation "
    "AND " + plan_type + "source_authority_generation')='integer' "
    "AND " + plan_member + "source_authority_generation')=edge.authority_generation "
    "AND " + plan_type + "first_sequence')='integer' AND " + plan_member + "first_sequence')=edge.sequence "
    "AND " + plan_type + "terminal_sequence')='integer' AND " + plan_member + "terminal_sequence')=edge.sequence "
    "AND " + plan_type + "base.revision')='integer' "
    "AND " + plan_member + "base.revision')=origin.authoritative_echo_revision "
    "AND " + plan_type + "base.content_version')='integer' "
    "AND " + plan_member + "base.content_version')=receipt.content_version "
    "AND " + plan_type + "base.fingerprint')='text' "
    "AND lower(" + plan_member + "base.fingerprint'))=lower(origin.expected_fingerprint)";

// How many ways the rename or move event `edge_step` is explained by the
// echo of its plan, continuing from its predecessor: exactly one is wanted.
constexpr auto edge_proofs =
    "(SELECT COUNT(*) FROM local_observation_journal AS journal "
    "JOIN mutation_echo_expectations AS edge ON edge.root_key=journal.root_key "
    "AND edge.operation_id=journal.planned_operation_id "
    "JOIN mutation_echo_expectations AS pred ON pred.root_key=edge.root_key "
    "AND pred.operation_id=COALESCE(edge_step.prior_operation_id,origin.operation_id) "
    "LEFT JOIN native_echo_acknowledgements AS pred_ack ON pred_ack.root_key=pred.root_key "
    "AND pred_ack.operation_id=pred.operation_id "
    "JOIN native_echo_acknowledgements AS edge_ack ON edge_ack.root_key=edge.root_key "
    "AND edge_ack.operation_id=edge.operation_id "
    "JOIN operation_tasks AS source ON source.root_key=edge.root_key AND source.operation_id=edge.operation_id "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source.root_key "
    "AND handoff.source_operation_id=source.operation_id "
    "JOIN operation_attempts AS planned ON planned.root_key=source.root_key "
    "AND planned.operation_id=source.operation_id AND planned.attempt_number=0 "
    "JOIN operation_attempts AS target ON target.root_key=handoff.root_key "
    "AND target.operation_id=handoff.mutation_operation_id "
    "WHERE journal.root_key=origin.root_key AND journal.event_id=edge_step.event_id "
    "AND pred.response_state='responded' AND pred.echo_state='echoed' "
    "AND pred.authority_generation=origin.authority_generation AND pred.sequence<edge.sequence "
    "AND (pred.operation_id=origin.operation_id OR pred.expected_mutation_kind IN ('rename','move')) "
    "AND edge.expected_revision=pred.authoritative_echo_revision "
    "AND edge.authoritative_echo_revision>edge.expected_revision "
    "AND edge.expected_mutation_kind IN ('rename','move') AND edge.expected_item_kind='file' "
    "AND edge.local_object_id=origin.local_object_id AND edge.expected_item_id=origin.expected_item_id "
    "AND edge.sequence=journal.sequence AND edge.authority_generation=origin.authority_generation "
    "AND edge.response_state='responded' AND edge.echo_state='echoed' "
    "AND journal.before_placement=pred.expected_placement AND journal.after_placement=edge.expected_placement "
    "AND journal.status='settled' AND " + observed_bound_file +
    " AND journal.observed_usn>0 AND journal.observed_usn<=edge_ack.ack_usn "
    "AND journal.observed_usn>=(CASE WHEN pred.operation_id=origin.operation_id THEN bind.completed_usn "
    "ELSE pred_ack.ack_usn END) "
    "AND edge_ack.ack_state='acknowledged' AND edge_ack.attempt_count>0 "
    "AND edge_ack.ack_usn BETWEEN bind.completed_usn AND step_ack.ack_usn "
    "AND " + edge_plan +
    " AND handoff.authority_generation=edge.authority_generation "
    "AND planned.state='succeeded' AND planned.failure_category IS NULL "
    "AND target.state='succeeded' AND target.failure_category IS NULL AND target.finished_unix_ms IS NOT NULL "
    "AND target.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=target.root_key AND latest.operation_id=target.operation_id))";

// Present: the file is still there and its link, runtime state and tree item
// hold the rename's result on the update's content. Replaced: only that the
// file was replaced since.
constexpr sql::ConstText bound_file_now =
    "(CASE WHEN ?6=1 THEN object.lifecycle='replaced' ELSE object.lifecycle='present' "
    "AND link.link_state='present' AND link.platform_local_identity=object.platform_key "
    "AND link.last_validated_usn=object.observed_usn AND link.identity_generation=object.platform_identity_generation "
    "AND state.local_mutation_state='clean' AND state.remote_lifecycle='active' AND state.conflict_state='none' "
    "AND state.pending_remote_action='none' AND state.applied_revision=step.authoritative_echo_revision "
    "AND state.base_revision=object.base_remote_revision AND state.base_content_version=object.base_content_version "
    "AND lower(state.base_content_fingerprint)=lower(origin.expected_fingerprint) "
    "AND state.platform_identity_generation=link.identity_generation "
    "AND tree.kind='file' AND tree.tombstone=0 AND tree.size=origin.expected_size "
    "AND lower(tree.content_hash)=lower(origin.expected_fingerprint) AND tree.revision=state.applied_revision "
    "AND tree.parent_item_id=step.expected_parent_item_id END)";

// ?1 root, ?2 the update, ?6 1 for replaced mode (?3-?5 unused). One row per
// rename or move `step` that settled the bound file last; its own event is the
// last edge, so the edge proofs also cover its plan, hand-off and attempts.
constexpr auto bound_update_namespace_sql =
    "WITH " + namespace_steps_cte + "," + cancelled_namespace_cte +
    " SELECT COUNT(*)=1 FROM mutation_echo_expectations AS origin "
    "JOIN local_replacement_bind_obligations AS bind ON bind.root_key=origin.root_key "
    "AND bind.file_update_operation_id=origin.operation_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=origin.root_key "
    "AND receipt.operation_id=origin.operation_id "
    "JOIN mutation_echo_expectations AS step ON step.root_key=origin.root_key "
    "AND step.local_object_id=origin.local_object_id AND step.expected_item_id=origin.expected_item_id "
    "JOIN native_echo_acknowledgements AS step_ack ON step_ack.root_key=step.root_key "
    "AND step_ack.operation_id=step.operation_id "
    "JOIN local_observation_journal AS step_event ON step_event.root_key=step.root_key "
    "AND step_event.local_object_id=step.local_object_id AND step_event.sequence=step.sequence "
    "JOIN local_objects AS object ON object.root_key=origin.root_key AND object.local_object_id=origin.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "AND link.scope_id=object.linked_scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "AND state.scope_id=link.scope_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id "
    "AND tree.scope_id=link.scope_id "
    "WHERE origin.root_key=?1 AND origin.operation_id=?2 AND bind.state='completed' "
    "AND step.expected_mutation_kind IN ('rename','move') AND step.expected_item_kind='file' "
    "AND step.expected_revision>=origin.authoritative_echo_revision "
    "AND step.authoritative_echo_revision>step.expected_revision AND step.sequence>origin.sequence "
    "AND step.authority_generation=origin.authority_generation "
    "AND step.response_state='responded' AND step.echo_state='echoed' "
    "AND step_ack.ack_state='acknowledged' AND step_ack.attempt_count>0 AND step_ack.ack_usn>=bind.completed_usn "
    "AND step_event.status='settled' AND step_event.planned_operation_id=step.operation_id "
    "AND step_event.kind IN ('renamed','moved') AND step_event.after_placement=step.expected_placement "
    "AND step_event.observed_usn>0 AND step_event.observed_usn<=step_ack.ack_usn "
    "AND object.kind='file' AND object.dirty_state='clean' AND object.platform_key=bind.new_platform_key "
    "AND object.platform_identity_generation=bind.new_identity_generation "
    "AND object.local_change_sequence=step.sequence AND object.observed_usn=step_ack.ack_usn "
    "AND object.current_placement=step.expected_placement AND object.current_size=origin.expected_size "
    "AND object.base_content_size=origin.expected_size "
    "AND object.base_remote_revision=origin.authoritative_echo_revision "
    "AND object.base_content_version=receipt.content_version "
    "AND lower(object.base_fingerprint)=lower(origin.expected_fingerprint) AND " + bound_file_now +
    " AND NOT EXISTS(SELECT 1 FROM namespace_steps AS edge_step WHERE edge_step.sequence<=step.sequence "
    "AND edge_step.event_id NOT IN (SELECT event_id FROM cancelled_namespace) AND " + edge_proofs + "<>1)";

}  // namespace

std::expected<bool, StoreError> bound_update_namespace_settled(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               BoundUpdateMode mode) {
  auto bound = check_upload_replacement_bind(store, root_key, operation_id, false, false);
  if (!bound || !*bound) return bound;
  const std::int64_t replaced = mode == BoundUpdateMode::replaced ? 1 : 0;
  return ask_store_predicate(store, bound_update_namespace_sql.view(),
                             {root_key.view(), operation_id.view(), sql::null, sql::null, sql::null, replaced});
}

std::expected<bool, StoreError> settled_update_chain_proven(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id) {
  auto bound = bound_update_namespace_settled(store, root_key, operation_id, BoundUpdateMode::present);
  if (!bound || *bound) return bound;
  return ask_store_predicate(store, settled_chain_sql, {root_key.view(), operation_id.view()});
}

}  // namespace velmora::core
