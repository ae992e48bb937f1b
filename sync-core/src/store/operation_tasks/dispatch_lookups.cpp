#include "store/operation_tasks/dispatch_lookups.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view local_object_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND reservation_owner_kind='local_object' AND reservation_owner_id=lower(hex(?5)) "
    "AND reservation_local_object_id=?5 AND selected_name=?6)";
constexpr std::string_view item_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND reservation_owner_kind='item' AND reservation_owner_id=?5 AND selected_name=?6)";
constexpr std::string_view orphan_owner_folder_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN sync_scopes AS scope "
    "ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.scope_id=?2 AND tree.item_id=?3 AND tree.kind='folder' AND tree.revision=0 "
    "AND tree.tombstone=0 AND scope.role='owner' "
    "AND NOT EXISTS(SELECT 1 FROM item_runtime_states AS runtime WHERE runtime.root_key=tree.root_key "
    "AND runtime.item_id=tree.item_id) "
    "AND (tree.parent_item_id IS NULL OR NOT EXISTS(SELECT 1 FROM sync_tree_items AS up "
    "WHERE up.root_key=tree.root_key AND up.item_id=tree.parent_item_id AND up.tombstone=0)))";
constexpr std::string_view sealed_absent_folder_delete_sql =
    "SELECT EXISTS(SELECT 1 FROM directory_delete_seals AS seal "
    "JOIN preoperation_proposals AS proposal ON proposal.root_key=seal.root_key "
    "AND proposal.proposal_id=seal.proposal_id "
    "JOIN root_authority_state AS authority ON authority.root_key=seal.root_key "
    "JOIN local_observation_journal AS journal ON journal.root_key=seal.root_key "
    "AND journal.event_id=proposal.event_id "
    "JOIN operation_tasks AS source ON source.root_key=seal.root_key AND source.operation_id=?2 "
    "WHERE seal.root_key=?1 AND seal.phase='absent' AND seal.authority_generation=?5 "
    "AND authority.active_authority_generation=?5 AND proposal.proposal_kind='delete' "
    "AND proposal.decision_state='accepted' AND proposal.completion_state='completed' "
    "AND proposal.operation_id=?2 AND proposal.local_object_id=?3 AND proposal.sequence=?4 "
    "AND journal.kind='deleted' AND journal.planned_operation_id=?2 AND journal.local_object_id=?3 "
    "AND journal.sequence=?4 "
    "AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=journal.event_id))";

constexpr std::string_view sync_root_exists_sql = "SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key=?1)";
constexpr std::string_view other_root_has_windows_platform_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_root_platforms AS platform WHERE platform.root_key<>?1 "
    "AND platform.platform='windows')";
constexpr std::string_view root_authority_recorded_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1 UNION ALL "
    "SELECT 1 FROM root_authority_generations WHERE root_key=?1)";
constexpr std::string_view collision_plan_pending_sql =
    "SELECT collision_plan_pending_scan_id IS NOT NULL FROM sync_roots WHERE root_key=?1";
constexpr std::string_view collision_scan_active_sql =
    "SELECT active_collision_scan_id IS NOT NULL FROM sync_roots WHERE root_key=?1";
constexpr std::string_view active_collision_scan_has_projection_sql =
    "SELECT EXISTS(SELECT 1 FROM local_collision_projection collision JOIN sync_roots root USING(root_key) "
    "WHERE collision.root_key=?1 AND collision.scan_id=root.active_collision_scan_id)";
constexpr std::string_view collision_key_reserved_by_other_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND NOT (reservation_owner_kind='item' AND reservation_owner_id=?5))";
constexpr std::string_view item_name_reserved_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND selected_name=?5 AND reservation_owner_kind='item')";
constexpr std::string_view unapplied_new_item_of_kind_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN item_runtime_states AS runtime "
    "ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.kind=?3 AND tree.revision=0 AND runtime.applied_revision=0)";
constexpr std::string_view unapplied_new_file_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN item_runtime_states AS runtime "
    "ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.kind='file' AND tree.tombstone=0 AND tree.revision=0 "
    "AND runtime.applied_revision=0)";
constexpr std::string_view scope_root_identity_recorded_sql =
    "SELECT EXISTS(SELECT 1 FROM scope_root_identities WHERE root_key=?1 AND scope_id=?2 AND item_id=?3)";
constexpr std::string_view item_settled_present_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 "
    "AND placeholder_presence='present' AND local_mutation_state='clean' AND conflict_state='none')";
constexpr std::string_view bootstrap_scope_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM bootstrap_scopes WHERE root_key=?1 AND scope_id=?2)";
constexpr std::string_view object_present_before_sequence_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND local_object_id=?2 AND lifecycle='present' "
    "AND local_change_sequence<?3 AND platform_identity_generation=?4)";
constexpr std::string_view later_observation_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 AND sequence>?3)";
constexpr std::string_view observation_at_or_after_sequence_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence>=?3)";
constexpr std::string_view object_with_platform_key_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND platform_key=?2)";
// The current-key index holds one non-replaced object per key.
constexpr std::string_view unlinked_present_object_at_platform_key_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects INDEXED BY local_objects_current_platform_idx WHERE root_key=?1 "
    "AND platform_key=?2 AND lifecycle<>'replaced' AND lifecycle='present' AND linked_item_id IS NULL)";
constexpr std::string_view local_object_name_reserved_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND selected_name=?5 AND reservation_owner_kind='local_object' "
    "AND reservation_local_object_id=?6)";
constexpr std::string_view item_reservation_under_tree_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 "
    "AND parent_identity=(SELECT parent_item_id FROM sync_tree_items WHERE root_key=?1 AND item_id=?3) "
    "AND collision_key=?4 AND selected_name=?5 AND reservation_owner_kind='item' AND reservation_owner_id=?3)";
constexpr std::string_view live_item_reservation_under_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN namespace_reservations AS reservation "
    "ON reservation.root_key=tree.root_key AND reservation.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.tombstone=0 AND tree.parent_item_id=?3 "
    "AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=?2 "
    "AND reservation.parent_identity=?3 AND reservation.collision_key=json_extract(?4,'$.collision_key') "
    "AND reservation.selected_name=?5)";
constexpr std::string_view authority_generation_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_generations WHERE root_key=?1 AND authority_generation=?2)";
constexpr std::string_view active_authority_generation_is_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1 AND active_authority_generation=?2)";
constexpr std::string_view active_generation_has_root_tag_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state AS state JOIN root_authority_generations AS generation "
    "ON generation.root_key=state.root_key AND generation.authority_generation=state.active_authority_generation "
    "WHERE state.root_key=?1 AND generation.root_tag=?2 AND generation.provider_version=1)";
constexpr std::string_view active_generation_matches_binding_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state s JOIN root_authority_generations g "
    "ON g.root_key=s.root_key AND g.authority_generation=s.active_authority_generation "
    "WHERE s.root_key=?1 AND g.account_binding=?2 AND g.environment_binding=?3 "
    "AND g.root_directory_identity=?4 AND g.root_tag=?5 AND g.provider_version=?6)";
constexpr std::string_view live_tree_item_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3 AND tombstone=0)";
constexpr std::string_view platform_item_link_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links WHERE root_key=?1 AND item_id=?2)";
constexpr std::string_view reservation_binding_recorded_sql =
    "SELECT EXISTS(SELECT 1 FROM local_mutation_plan_reservation_history "
    "WHERE root_key=?1 AND reservation_binding_digest=?2)";
constexpr std::string_view operation_reservation_binding_recorded_sql =
    "SELECT EXISTS(SELECT 1 FROM local_mutation_plan_reservation_history WHERE root_key=?1 AND operation_id=?2 "
    "AND reservation_binding_digest=?3)";
constexpr std::string_view scopeless_root_has_reservation_binding_sql =
    "SELECT NOT EXISTS(SELECT 1 FROM sync_scopes WHERE root_key=?1) AND EXISTS("
    "SELECT 1 FROM local_mutation_plan_reservation_history WHERE root_key=?1 AND reservation_binding_digest=?2)";
constexpr std::string_view stale_recovery_registration_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM recovery_registrations "
    "WHERE root_key=?1 AND (authority_generation<>?2 OR marker_version<>2 OR state NOT IN ('pending','active')))";

constexpr std::string_view pending_content_matches_tree_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states state JOIN sync_tree_items tree USING(root_key,item_id) "
    "WHERE state.root_key=?1 AND state.item_id=?2 AND state.scope_id=?3 "
    "AND state.pending_remote_action='content' AND state.pending_revision=?4 "
    "AND state.pending_content_version=?5 AND state.pending_content_fingerprint=?6 "
    "AND state.applied_revision=?7 AND state.base_revision=?7 "
    "AND state.base_content_version=?8 AND state.base_content_fingerprint=?9 "
    "AND tree.scope_id=?3 AND tree.tombstone=0 AND tree.revision=?4 "
    "AND tree.size=?10 AND tree.modified_unix_ms=?11 AND tree.content_hash=?6 "
    "AND EXISTS(SELECT 1 FROM root_authority_state authority JOIN root_authority_generations active "
    "ON active.root_key=authority.root_key AND active.authority_generation=authority.active_authority_generation "
    "WHERE authority.root_key=state.root_key AND active.root_tag=?12))";
// The depth bound ends the walk even where a stored parent chain loops.
constexpr std::string_view descendant_move_echo_pending_sql =
    "WITH RECURSIVE canonical_descendants(item_id, depth) AS ("
    "SELECT child.item_id, 1 FROM sync_tree_items AS child "
    "WHERE child.root_key=?1 AND child.parent_item_id=?2 AND child.tombstone=0 "
    "UNION ALL "
    "SELECT child.item_id, canonical_descendants.depth + 1 FROM sync_tree_items AS child "
    "JOIN canonical_descendants ON child.parent_item_id=canonical_descendants.item_id "
    "WHERE child.root_key=?1 AND child.tombstone=0 AND canonical_descendants.depth < ?3) "
    "SELECT EXISTS(SELECT 1 FROM canonical_descendants AS descendant "
    "JOIN local_objects AS object ON object.root_key=?1 AND object.linked_item_id=descendant.item_id "
    "JOIN operation_tasks AS source ON source.root_key=object.root_key "
    "AND source.intent='reconcile_local_observation' "
    "AND json_type(source.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=descendant.item_id "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='namespace' "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source.root_key "
    "AND handoff.source_operation_id=source.operation_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "WHERE echo.expected_mutation_kind='move' AND echo.echo_state<>'echoed')";
constexpr std::string_view replacement_lane_into_object_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_lanes WHERE root_key=?1 AND new_local_object_id=?2)";
constexpr std::string_view planned_observed_delete_sql =
    "SELECT EXISTS(SELECT 1 FROM observed_local_deletes WHERE root_key=?1 AND local_object_id=?2 "
    "AND source_operation_id=?3 AND phase='planned' AND absence_digest=?4 AND membership_digest=?5)";
// One text per task table: the table name is never pasted into a statement.
constexpr std::string_view non_placeholder_task_in_tasks_sql =
    "SELECT EXISTS(SELECT 1 FROM tasks WHERE root_key=?1 AND task_id=?2 AND intent<>'create_placeholder')";
constexpr std::string_view non_placeholder_task_in_final_sql =
    "SELECT EXISTS(SELECT 1 FROM final_plan_tasks WHERE root_key=?1 AND task_id=?2 "
    "AND intent<>'create_placeholder')";


constexpr std::string_view tombstone_apply_task_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN item_runtime_states AS state "
    "ON state.root_key=task.root_key AND state.item_id=json_extract(task.affected_identities,'$[0]') "
    "WHERE task.root_key=?1 AND task.intent='apply_remote_tombstone' AND state.pending_remote_action='tombstone' "
    "AND state.pending_revision=task.expected_revision)";
constexpr std::string_view conflict_apply_attempt_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=(SELECT apply_operation_id FROM conflict_records WHERE root_key=?1 "
    "AND conflict_id=(SELECT family_id FROM preservation_checkpoints WHERE root_key=?1 AND operation_id=?2)) "
    "AND attempt.attempt_number=0 AND attempt.state='pending')";
constexpr std::string_view live_item_without_runtime_state_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN sync_scopes AS scope "
    "ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.scope_id=tree.scope_id "
    "AND parent.item_id=tree.parent_item_id AND parent.kind='folder' AND parent.tombstone=0 "
    "LEFT JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.tombstone=0 AND scope.role<>'reader' AND state.item_id IS NULL LIMIT 1)";
constexpr std::string_view blocked_bind_obligation_ready_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS obligation "
    "JOIN platform_item_links AS link ON link.root_key=obligation.root_key AND link.item_id=obligation.item_id "
    "AND link.scope_id=obligation.scope_id "
    "JOIN local_objects AS object ON object.root_key=obligation.root_key "
    "AND object.local_object_id=obligation.new_local_object_id "
    "WHERE obligation.root_key=?1 AND obligation.item_id=?2 AND obligation.file_update_operation_id=?3 "
    "AND obligation.state='blocked' AND link.platform_local_identity=obligation.old_platform_key "
    "AND object.platform_key=obligation.new_platform_key AND object.dirty_state='dirty')";
constexpr std::string_view callback_proposal_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals WHERE root_key=?1 AND callback_correlation_hash=?2)";
constexpr std::string_view placement_sibling_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND linked_scope_id=?2 AND local_object_id<>?3 "
    "AND lifecycle='present' AND json_extract(current_placement,'$.stable_parent.kind')=?4 "
    "AND json_extract(current_placement,'$.stable_parent.platform_key')=?5 "
    "AND json_extract(current_placement,'$.collision_key')=?6)";
constexpr std::string_view current_unplanned_observation_after_sequence_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object JOIN local_observation_journal AS journal "
    "ON journal.root_key=object.root_key AND journal.local_object_id=object.local_object_id "
    "AND journal.sequence=object.local_change_sequence "
    "JOIN root_authority_state AS active ON active.root_key=object.root_key "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3 "
    "AND object.platform_identity_generation=?4 AND object.lifecycle='present' AND object.local_change_sequence>?5 "
    "AND journal.event_id=object.last_event_id AND journal.status IN ('pending','coalesced') "
    "AND journal.planned_operation_id IS NULL AND journal.observed_platform_key=object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence AND journal.observed_size=object.current_size "
    "AND journal.observed_modified_100ns=object.current_modified_100ns "
    "AND journal.observed_usn IS object.observed_usn AND journal.observed_journal_id IS object.journal_id "
    "AND journal.after_placement=object.current_placement AND active.active_authority_generation=?6)";
constexpr std::string_view planned_update_content_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal journal JOIN operation_tasks source "
    "ON source.root_key=journal.root_key AND source.operation_id=journal.planned_operation_id "
    "JOIN operation_attempts attempt ON attempt.root_key=source.root_key AND attempt.operation_id=source.operation_id "
    "WHERE journal.root_key=?1 AND journal.event_id=?2 AND journal.local_object_id=?3 AND journal.sequence=?4 "
    "AND journal.status='planned' AND source.intent='reconcile_local_observation' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')="
    "(SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1) "
    "AND attempt.attempt_number=0 AND attempt.state IN ('pending','runnable') AND attempt.lease_generation IS NULL "
    "AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0 "
    "AND attempt.checkpoint_revision=0 AND attempt.failure_category IS NULL)";
constexpr std::string_view bind_existing_resident_snapshot_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot "
    "JOIN operation_tasks AS task ON task.root_key=snapshot.root_key AND task.operation_id=?2 "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?3 AND snapshot.sequence=?4 "
    "AND snapshot.platform_key=?5 AND snapshot.platform_identity_generation=?6 "
    "AND snapshot.size=?7 AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?8 "
    "AND snapshot.creation_evidence=?9 AND snapshot.modified_100ns=?10 "
    "AND snapshot.journal_id=?11 AND snapshot.observed_usn=?12 AND snapshot.snapshot_state='stable' "
    "AND task.intent='create_placeholder' AND task.executor_family='platform' "
    "AND task.expected_revision=?13 AND task.idempotency_key=?2 "
    "AND json_extract(task.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode')"
    "='BindExistingResident' "
    "AND json_extract(task.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id')"
    "=?14 "
    "AND (SELECT COUNT(*) FROM operation_attempts AS all_attempts WHERE all_attempts.root_key=attempt.root_key "
    "AND all_attempts.operation_id=attempt.operation_id)>=1)";
// One keyed row: no expectation (or its item gone from the tree) yields none.
constexpr std::string_view echo_sequence_matches_before_tree_revision_sql =
    "SELECT echo.sequence=?3 AND echo.expected_revision<tree.revision FROM mutation_echo_expectations echo "
    "JOIN sync_tree_items tree ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2";
constexpr std::string_view recovery_needs_review_sql =
    "SELECT review_state='needs_review' FROM local_conflict_attention WHERE recovery_id=?1";
constexpr std::string_view visible_durable_recovery_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM recovery_records WHERE root_key=?1 AND notification_state='visible' "
    "AND resolution_state='durable')";
constexpr std::string_view local_conflict_source_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_sources WHERE root_key=?1)";
// The id is compared as text, however the caller's value was bound.
constexpr std::string_view preservation_source_recorded_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_sources source "
    "JOIN conflict_generations generation USING(root_key,conflict_id,generation) "
    "WHERE source.root_key=?1 AND generation.preservation_operation_id=CAST(?2 AS TEXT))";
constexpr std::string_view directory_delete_seals_inconsistent_sql =
    "SELECT EXISTS(SELECT 1 FROM directory_delete_seals seal "
    "LEFT JOIN preoperation_proposals p USING(root_key,proposal_id) "
    "LEFT JOIN local_objects object USING(root_key,local_object_id) "
    "WHERE p.proposal_id IS NULL OR p.proposal_kind<>'delete' OR object.kind<>'folder') "
    "OR EXISTS(SELECT 1 FROM preoperation_proposals p JOIN local_objects object USING(root_key,local_object_id) "
    "WHERE p.proposal_kind='delete' AND object.kind='folder' "
    "AND NOT EXISTS(SELECT 1 FROM directory_delete_seals seal WHERE seal.root_key=p.root_key "
    "AND seal.proposal_id=p.proposal_id))";
constexpr std::string_view accepted_directory_delete_seal_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM directory_delete_seals seal JOIN root_authority_state current USING(root_key) "
    "WHERE seal.root_key=?1 AND seal.phase='accepted' "
    "AND seal.authority_generation=current.active_authority_generation)";

}  // namespace

std::expected<bool, StoreError> local_object_reservation_exists(StateStore& store, const RootKey& root_key,
                                                                const NameSlot& slot,
                                                                const LocalObjectId& local_object_id) {
  return ask_store_predicate(store, local_object_reservation_sql,
                             {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key,
                              local_object_id.bytes(), slot.selected_name});
}

std::expected<bool, StoreError> item_reservation_exists(StateStore& store, const RootKey& root_key,
                                                        const NameSlot& slot, std::string_view item_id) {
  return ask_store_predicate(
      store, item_reservation_sql,
      {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key, item_id, slot.selected_name});
}

std::expected<bool, StoreError> orphan_owner_folder_unmaterialised(StateStore& store, const RootKey& root_key,
                                                                   std::string_view scope_id,
                                                                   std::string_view item_id) {
  return ask_store_predicate(store, orphan_owner_folder_sql, {root_key.view(), scope_id, item_id});
}

std::expected<bool, StoreError> sealed_absent_folder_delete_exists(StateStore& store, const RootKey& root_key,
                                                                   std::string_view source_operation_id,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence,
                                                                   std::int64_t authority_generation) {
  return ask_store_predicate(store, sealed_absent_folder_delete_sql,
                             {root_key.view(), source_operation_id, local_object_id.bytes(), sequence,
                              authority_generation});
}

std::expected<bool, StoreError> sync_root_exists(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, sync_root_exists_sql, {root_key.view()});
}

std::expected<bool, StoreError> other_root_has_windows_platform(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, other_root_has_windows_platform_sql, {root_key.view()});
}

std::expected<bool, StoreError> root_authority_recorded(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, root_authority_recorded_sql, {root_key.view()});
}

std::expected<bool, StoreError> collision_plan_pending(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, collision_plan_pending_sql, {root_key.view()});
}

std::expected<bool, StoreError> collision_scan_active(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, collision_scan_active_sql, {root_key.view()});
}

std::expected<bool, StoreError> active_collision_scan_has_projection(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, active_collision_scan_has_projection_sql, {root_key.view()});
}

std::expected<bool, StoreError> local_object_name_reserved(StateStore& store, const RootKey& root_key,
                                                           const NameSlot& slot, const LocalObjectId& local_object_id) {
  return ask_store_predicate(store, local_object_name_reserved_sql,
                             {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key,
                              slot.selected_name, local_object_id.bytes()});
}

std::expected<bool, StoreError> item_reservation_under_tree_parent_exists(StateStore& store, const RootKey& root_key,
                                                                          const NameSlot& slot,
                                                                          std::string_view item_id) {
  return ask_store_predicate(store, item_reservation_under_tree_parent_sql,
                             {root_key.view(), slot.scope_id, item_id, slot.collision_key, slot.selected_name});
}

std::expected<bool, StoreError> live_item_reservation_under_parent_exists(StateStore& store, const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          std::string_view parent_item_id,
                                                                          std::string_view placement_json,
                                                                          std::string_view selected_name) {
  return ask_store_predicate(store, live_item_reservation_under_parent_sql,
                             {root_key.view(), item_id, parent_item_id, placement_json, selected_name});
}

std::expected<bool, StoreError> authority_generation_exists(StateStore& store, const RootKey& root_key,
                                                            std::int64_t authority_generation) {
  return ask_store_predicate(store, authority_generation_exists_sql, {root_key.view(), authority_generation});
}

std::expected<bool, StoreError> active_authority_generation_is(StateStore& store, const RootKey& root_key,
                                                               std::int64_t authority_generation) {
  return ask_store_predicate(store, active_authority_generation_is_sql, {root_key.view(), authority_generation});
}

std::expected<bool, StoreError> active_generation_has_root_tag(StateStore& store, const RootKey& root_key,
                                                               const RootTag& root_tag) {
  return ask_store_predicate(store, active_generation_has_root_tag_sql, {root_key.view(), root_tag});
}

std::expected<bool, StoreError> active_generation_matches_binding(StateStore& store, const RootKey& root_key,
                                                                  const AuthorityBinding& binding) {
  return ask_store_predicate(store, active_generation_matches_binding_sql,
                             {root_key.view(), binding.account_binding, binding.environment_binding,
                              binding.root_directory_identity, binding.root_tag, binding.provider_version});
}

std::expected<bool, StoreError> live_tree_item_exists(StateStore& store, const RootKey& root_key,
                                                      std::string_view scope_id, std::string_view item_id) {
  return ask_store_predicate(store, live_tree_item_exists_sql, {root_key.view(), scope_id, item_id});
}

std::expected<bool, StoreError> platform_item_link_exists(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id) {
  return ask_store_predicate(store, platform_item_link_exists_sql, {root_key.view(), item_id});
}

std::expected<bool, StoreError> collision_key_reserved_by_other(StateStore& store, const RootKey& root_key,
                                                                std::string_view scope_id,
                                                                std::string_view parent_identity,
                                                                std::string_view collision_key,
                                                                std::string_view item_id) {
  return ask_store_predicate(store, collision_key_reserved_by_other_sql,
                             {root_key.view(), scope_id, parent_identity, collision_key, item_id});
}

std::expected<bool, StoreError> item_name_reserved(StateStore& store, const RootKey& root_key, const NameSlot& slot) {
  return ask_store_predicate(
      store, item_name_reserved_sql,
      {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key, slot.selected_name});
}

std::expected<bool, StoreError> unapplied_new_item_of_kind_exists(StateStore& store, const RootKey& root_key,
                                                                  std::string_view item_id, std::string_view kind) {
  return ask_store_predicate(store, unapplied_new_item_of_kind_sql, {root_key.view(), item_id, kind});
}

std::expected<bool, StoreError> unapplied_new_file_exists(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id) {
  return ask_store_predicate(store, unapplied_new_file_sql, {root_key.view(), item_id});
}

std::expected<bool, StoreError> scope_root_identity_recorded(StateStore& store, const RootKey& root_key,
                                                             std::string_view scope_id, std::string_view item_id) {
  return ask_store_predicate(store, scope_root_identity_recorded_sql, {root_key.view(), scope_id, item_id});
}

std::expected<bool, StoreError> item_settled_present(StateStore& store, const RootKey& root_key,
                                                     std::string_view item_id) {
  return ask_store_predicate(store, item_settled_present_sql, {root_key.view(), item_id});
}

std::expected<bool, StoreError> bootstrap_scope_exists(StateStore& store, const RootKey& root_key,
                                                       std::string_view scope_id) {
  return ask_store_predicate(store, bootstrap_scope_exists_sql, {root_key.view(), scope_id});
}

std::expected<bool, StoreError> object_present_before_sequence(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::int64_t sequence,
                                                               std::int64_t platform_identity_generation) {
  return ask_store_predicate(store, object_present_before_sequence_sql,
                             {root_key.view(), local_object_id.bytes(), sequence, platform_identity_generation});
}

std::expected<bool, StoreError> later_observation_exists(StateStore& store, const RootKey& root_key,
                                                         const LocalObjectId& local_object_id, std::int64_t sequence) {
  return ask_store_predicate(store, later_observation_sql, {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> observation_at_or_after_sequence_exists(StateStore& store, const RootKey& root_key,
                                                                        const LocalObjectId& local_object_id,
                                                                        std::int64_t sequence) {
  return ask_store_predicate(store, observation_at_or_after_sequence_sql,
                             {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> object_with_platform_key_exists(StateStore& store, const RootKey& root_key,
                                                                const PlatformKey& platform_key) {
  return ask_store_predicate(store, object_with_platform_key_sql, {root_key.view(), platform_key.bytes()});
}

std::expected<bool, StoreError> unlinked_present_object_at_platform_key(StateStore& store, const RootKey& root_key,
                                                                        const PlatformKey& platform_key) {
  return ask_store_predicate(store, unlinked_present_object_at_platform_key_sql,
                             {root_key.view(), platform_key.bytes()});
}

std::expected<bool, StoreError> reservation_binding_recorded(StateStore& store, const RootKey& root_key,
                                                             const Digest32& reservation_binding_digest) {
  return ask_store_predicate(store, reservation_binding_recorded_sql, {root_key.view(), reservation_binding_digest});
}

std::expected<bool, StoreError> operation_reservation_binding_recorded(StateStore& store, const RootKey& root_key,
                                                                       std::string_view operation_id,
                                                                       const Digest32& reservation_binding_digest) {
  return ask_store_predicate(store, operation_reservation_binding_recorded_sql,
                             {root_key.view(), operation_id, reservation_binding_digest});
}

std::expected<bool, StoreError> scopeless_root_has_reservation_binding(StateStore& store, const RootKey& root_key,
                                                                       const Digest32& reservation_binding_digest) {
  return ask_store_predicate(store, scopeless_root_has_reservation_binding_sql,
                             {root_key.view(), reservation_binding_digest});
}

std::expected<bool, StoreError> stale_recovery_registration_exists(StateStore& store, const RootKey& root_key,
                                                                   std::int64_t authority_generation) {
  return ask_store_predicate(store, stale_recovery_registration_exists_sql, {root_key.view(), authority_generation});
}

std::expected<bool, StoreError> pending_content_matches_tree(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id,
                                                             const PendingContentFacts& facts) {
  return ask_store_predicate(store, pending_content_matches_tree_sql,
                             {root_key.view(), item_id, facts.scope_id, facts.pending_revision,
                              facts.pending_content_version, facts.pending_content_fingerprint,
                              facts.applied_revision, facts.base_content_version, facts.base_content_fingerprint,
                              facts.size, facts.modified_unix_ms, facts.root_tag});
}

std::expected<bool, StoreError> descendant_move_echo_pending(StateStore& store, const RootKey& root_key,
                                                             std::string_view folder_item_id,
                                                             std::int64_t depth_bound) {
  return ask_store_predicate(store, descendant_move_echo_pending_sql, {root_key.view(), folder_item_id, depth_bound});
}

std::expected<bool, StoreError> replacement_lane_into_object_exists(StateStore& store, const RootKey& root_key,
                                                                    const LocalObjectId& local_object_id) {
  return ask_store_predicate(store, replacement_lane_into_object_sql, {root_key.view(), local_object_id.bytes()});
}

std::expected<bool, StoreError> planned_observed_delete_exists(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::string_view source_operation_id,
                                                               const Digest32& absence_digest,
                                                               const Digest32& membership_digest) {
  return ask_store_predicate(store, planned_observed_delete_sql,
                             {root_key.view(), local_object_id.bytes(), source_operation_id, absence_digest,
                              membership_digest});
}

std::expected<bool, StoreError> non_placeholder_plan_task_exists(StateStore& store, const RootKey& root_key,
                                                                 PlanTaskTable table, std::string_view task_id) {
  const std::string_view statement = table == PlanTaskTable::final_plan_tasks ? non_placeholder_task_in_final_sql
                                                                              : non_placeholder_task_in_tasks_sql;
  return ask_store_predicate(store, statement, {root_key.view(), task_id});
}

std::expected<bool, StoreError> tombstone_apply_task_pending(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, tombstone_apply_task_pending_sql, {root_key.view()});
}

std::expected<bool, StoreError> conflict_apply_attempt_pending(StateStore& store, const RootKey& root_key,
                                                               std::string_view preservation_operation_id) {
  return ask_store_predicate(store, conflict_apply_attempt_pending_sql, {root_key.view(), preservation_operation_id});
}

std::expected<bool, StoreError> live_item_without_runtime_state_exists(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, live_item_without_runtime_state_sql, {root_key.view()});
}

std::expected<bool, StoreError> blocked_bind_obligation_ready(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id,
                                                              std::string_view file_update_operation_id) {
  return ask_store_predicate(store, blocked_bind_obligation_ready_sql,
                             {root_key.view(), item_id, file_update_operation_id});
}

std::expected<bool, StoreError> callback_proposal_exists(StateStore& store, const RootKey& root_key,
                                                         const Digest32& callback_correlation_hash) {
  return ask_store_predicate(store, callback_proposal_exists_sql, {root_key.view(), callback_correlation_hash});
}

std::expected<bool, StoreError> placement_sibling_exists(StateStore& store, const RootKey& root_key,
                                                         const PlacementSlot& slot,
                                                         const LocalObjectId& other_than) {
  return ask_store_predicate(store, placement_sibling_exists_sql,
                             {root_key.view(), slot.linked_scope_id, other_than.bytes(), slot.stable_parent_kind,
                              slot.stable_parent_platform_key, slot.collision_key});
}

std::expected<bool, StoreError> current_unplanned_observation_after_sequence(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const PlatformKey& platform_key, std::int64_t platform_identity_generation, std::int64_t sequence,
    std::int64_t authority_generation) {
  return ask_store_predicate(store, current_unplanned_observation_after_sequence_sql,
                             {root_key.view(), local_object_id.bytes(), platform_key.bytes(),
                              platform_identity_generation, sequence, authority_generation});
}

std::expected<bool, StoreError> planned_update_content_untouched(StateStore& store, const RootKey& root_key,
                                                                 std::string_view event_id,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::int64_t sequence) {
  return ask_store_predicate(store, planned_update_content_untouched_sql,
                             {root_key.view(), event_id, local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> bind_existing_resident_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                                        const ResidentBindFacts& f) {
  return ask_store_predicate(
      store, bind_existing_resident_snapshot_matches_sql,
      {root_key.view(), f.operation_id, f.local_object_id.bytes(), f.sequence, f.platform_key.bytes(),
       f.platform_identity_generation, f.size, f.md5, f.creation_evidence, f.modified_100ns, f.journal_id,
       f.observed_usn, f.expected_revision, f.parent_operation_id});
}

std::expected<bool, StoreError> echo_sequence_matches_before_tree_revision(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view operation_id,
                                                                           std::int64_t sequence) {
  return ask_store_predicate(store, echo_sequence_matches_before_tree_revision_sql,
                             {root_key.view(), operation_id, sequence});
}

std::expected<bool, StoreError> recovery_needs_review(StateStore& store, std::string_view recovery_id) {
  return ask_store_predicate(store, recovery_needs_review_sql, {recovery_id});
}

std::expected<bool, StoreError> visible_durable_recovery_exists(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, visible_durable_recovery_exists_sql, {root_key.view()});
}

std::expected<bool, StoreError> local_conflict_source_exists(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, local_conflict_source_exists_sql, {root_key.view()});
}

std::expected<bool, StoreError> preservation_source_recorded(StateStore& store, const RootKey& root_key,
                                                             std::string_view preservation_operation_id) {
  return ask_store_predicate(store, preservation_source_recorded_sql, {root_key.view(), preservation_operation_id});
}

std::expected<bool, StoreError> directory_delete_seals_inconsistent(StateStore& store) {
  return ask_store_predicate(store, directory_delete_seals_inconsistent_sql, {});
}

std::expected<bool, StoreError> accepted_directory_delete_seal_exists(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, accepted_directory_delete_seal_exists_sql, {root_key.view()});
}

}  // namespace velmora::core
