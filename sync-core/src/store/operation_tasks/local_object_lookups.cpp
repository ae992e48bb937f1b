#include "store/operation_tasks/local_object_lookups.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view object_changed_after_sequence_sql =
    "SELECT local_change_sequence>?3 FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

constexpr std::string_view linked_present_file_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND creation_evidence=?3 "
    "AND kind='file' AND lifecycle='present' AND linked_item_id IS NOT NULL)";

constexpr std::string_view object_under_stable_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS child WHERE child.root_key=?1 AND child.local_object_id=?2 "
    "AND child.platform_key=?3 AND child.platform_identity_generation=?4 AND child.local_change_sequence=?5 "
    "AND child.lifecycle='present' "
    "AND json_extract(child.current_placement,'$.stable_parent.platform_key')=lower(hex(?6)))";

constexpr std::string_view unlinked_new_folder_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS parent "
    "JOIN local_observation_journal AS latest ON latest.root_key=parent.root_key "
    "AND latest.local_object_id=parent.local_object_id AND latest.sequence=parent.local_change_sequence "
    "WHERE parent.root_key=?1 AND parent.platform_key=?2 AND parent.creation_evidence=?3 AND parent.kind='folder' "
    "AND parent.lifecycle='present' AND parent.dirty_state IN ('dirty','awaiting_remote_echo') "
    "AND parent.linked_item_id IS NULL AND parent.linked_scope_id IS NULL "
    "AND latest.kind IN ('created','metadata_modified') "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS created WHERE created.root_key=parent.root_key "
    "AND created.local_object_id=parent.local_object_id AND created.kind='created' "
    "AND created.sequence<=latest.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=parent.root_key "
    "AND link.platform_local_identity=parent.platform_key))";

constexpr std::string_view linked_folder_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS parent "
    "JOIN sync_tree_items AS tree ON tree.root_key=parent.root_key "
    "AND tree.item_id=parent.linked_item_id AND tree.scope_id=parent.linked_scope_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key "
    "AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key "
    "AND link.item_id=tree.item_id AND link.scope_id=tree.scope_id "
    "AND link.platform_local_identity=parent.platform_key "
    "WHERE parent.root_key=?1 AND parent.platform_key=?2 AND parent.creation_evidence=?3 AND parent.kind='folder' "
    "AND parent.lifecycle='present' "
    "AND (parent.dirty_state='clean' "
    "OR (parent.dirty_state='dirty' "
    "AND EXISTS(SELECT 1 FROM local_observation_journal metadata WHERE metadata.root_key=parent.root_key "
    "AND metadata.local_object_id=parent.local_object_id AND metadata.event_id=parent.last_event_id "
    "AND metadata.status='pending' AND metadata.kind='metadata_modified' AND metadata.planned_operation_id IS NULL) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal pending WHERE pending.root_key=parent.root_key "
    "AND pending.local_object_id=parent.local_object_id AND pending.status NOT IN ('settled','suppressed') "
    "AND (pending.kind<>'metadata_modified' OR pending.planned_operation_id IS NOT NULL "
    "OR pending.status='blocked')))) "
    "AND parent.linked_item_id IS NOT NULL AND parent.linked_scope_id IS NOT NULL "
    "AND tree.kind='folder' AND tree.tombstone=0 AND tree.revision>=0 AND runtime.applied_revision=tree.revision "
    "AND runtime.local_mutation_state='clean' AND runtime.pending_remote_action='none' "
    "AND runtime.conflict_state='none' AND scope.role IN ('owner','collaborator') "
    "AND link.link_state='present' AND link.last_validated_usn>0)";

constexpr std::string_view unplanned_folder_create_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.event_id=?3 "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='folder' AND object.lifecycle='present' "
    "AND object.dirty_state='dirty' AND object.linked_item_id IS NULL "
    "AND journal.status IN ('pending','coalesced') AND journal.planned_operation_id IS NULL "
    "AND EXISTS (SELECT 1 FROM local_observation_journal AS origin WHERE origin.root_key=object.root_key "
    "AND origin.local_object_id=object.local_object_id AND origin.kind IN ('created','renamed','moved') "
    "AND ((origin.status IN ('pending','coalesced') AND origin.planned_operation_id IS NULL) "
    "OR (origin.status IN ('planned','settled') AND EXISTS (SELECT 1 FROM operation_tasks AS observation_task "
    "WHERE observation_task.root_key=origin.root_key AND observation_task.operation_id=origin.planned_operation_id "
    "AND observation_task.intent='reconcile_local_observation' "
    "AND json_extract(observation_task.payload,'$.payload.LocalMutationPlanV1.draft_intent')='create_folder')))) "
    "AND NOT EXISTS (SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key "
    "AND echo.local_object_id=object.local_object_id) "
    "AND NOT EXISTS (SELECT 1 FROM operation_tasks AS remote_create "
    "JOIN json_each(remote_create.source_event_ids) AS source "
    "JOIN local_observation_journal AS lineage ON lineage.root_key=remote_create.root_key "
    "AND lineage.event_id=source.value "
    "WHERE remote_create.root_key=object.root_key AND remote_create.intent='create_remote_folder' "
    "AND lineage.local_object_id=object.local_object_id))";

constexpr std::string_view child_create_in_flight_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS child "
    "JOIN operation_tasks AS child_source ON child_source.root_key=child.root_key "
    "AND child_source.intent='reconcile_local_observation' "
    "AND json_type(child_source.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "JOIN json_each(child_source.source_event_ids) AS child_event "
    "JOIN local_observation_journal AS child_journal ON child_journal.root_key=child.root_key "
    "AND child_journal.event_id=child_event.value AND child_journal.local_object_id=child.local_object_id "
    "JOIN mutation_echo_handoffs AS child_handoff ON child_handoff.root_key=child_source.root_key "
    "AND child_handoff.source_operation_id=child_source.operation_id "
    "JOIN mutation_echo_expectations AS child_echo ON child_echo.root_key=child_handoff.root_key "
    "AND child_echo.operation_id=child_handoff.source_operation_id "
    "JOIN operation_attempts AS child_target_attempt ON child_target_attempt.root_key=child_handoff.root_key "
    "AND child_target_attempt.operation_id=child_handoff.mutation_operation_id "
    "WHERE child.root_key=?1 "
    "AND (child.lifecycle='present' OR (child.lifecycle='missing' AND child.dirty_state='delete_pending' "
    "AND EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS facts WHERE facts.root_key=child.root_key "
    "AND facts.local_object_id=child.local_object_id AND facts.deletion_sequence=child.local_change_sequence "
    "AND facts.preterminal_lifecycle='present' AND facts.preterminal_dirty_state='awaiting_remote_echo'))) "
    "AND json_extract(child.current_placement,'$.stable_parent.platform_key')=lower(hex(("
    "SELECT parent.platform_key FROM local_objects AS parent WHERE parent.root_key=?1 "
    "AND parent.local_object_id=?2))) "
    "AND child_echo.expected_mutation_kind IN ('file_create','folder_create') "
    "AND ((child_target_attempt.attempt_number>0 "
    "AND child_target_attempt.state IN ('running','interrupted','waiting_retry','blocked') "
    "AND child_echo.echo_state<>'echoed') "
    "OR (child_echo.response_state='responded' AND child_echo.scan_state='pending' "
    "AND child_echo.echo_state='pending' AND child_echo.authoritative_echo_revision IS NULL)))";

constexpr std::string_view child_plan_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS child "
    "JOIN operation_tasks AS child_source ON child_source.root_key=child.root_key "
    "AND child_source.intent='reconcile_local_observation' "
    "AND json_type(child_source.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "JOIN operation_attempts AS child_attempt ON child_attempt.root_key=child_source.root_key "
    "AND child_attempt.operation_id=child_source.operation_id "
    "JOIN root_authority_state AS child_authority ON child_authority.root_key=child_source.root_key "
    "WHERE child.root_key=?1 AND child.local_object_id<>?2 "
    "AND json_extract(child_source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=child_authority.active_authority_generation "
    "AND json_extract(child_source.payload,'$.payload.LocalMutationPlanV1.draft_intent') IN ('create_folder','delete') "
    "AND child_attempt.attempt_number=0 AND child_attempt.state IN ('pending','runnable') "
    "AND child_attempt.lease_generation IS NULL AND child_attempt.started_unix_ms IS NULL "
    "AND child_attempt.finished_unix_ms IS NULL AND child_attempt.retry_count=0 "
    "AND child_attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=child_attempt.root_key "
    "AND later.operation_id=child_attempt.operation_id AND later.attempt_number<>0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=child_source.root_key "
    "AND handoff.source_operation_id=child_source.operation_id) "
    "AND EXISTS(SELECT 1 FROM json_each(child_source.source_event_ids) AS child_event "
    "JOIN local_observation_journal AS child_journal ON child_journal.root_key=child_source.root_key "
    "AND child_journal.event_id=child_event.value WHERE child_journal.local_object_id=child.local_object_id "
    "AND child_journal.sequence=json_extract(child_source.payload,'$.payload.LocalMutationPlanV1.terminal_sequence') "
    "AND child_journal.status='planned' AND child_journal.planned_operation_id=child_source.operation_id) "
    "AND json_extract(child.current_placement,'$.stable_parent.platform_key')=lower(hex(("
    "SELECT parent.platform_key FROM local_objects AS parent WHERE parent.root_key=?1 "
    "AND parent.local_object_id=?2))))";

constexpr std::string_view parent_folder_delete_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS parent "
    "JOIN operation_tasks AS parent_source ON parent_source.root_key=parent.root_key "
    "AND parent_source.intent='reconcile_local_observation' AND parent_source.executor_family='metadata' "
    "AND json_extract(parent_source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete' "
    "AND json_extract(parent_source.payload,'$.payload.LocalMutationPlanV1.object_kind')='folder' "
    "AND json_extract(parent_source.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked' "
    "AND json_extract(parent_source.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=?2 "
    "AND json_extract(parent_source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?4 "
    "AND json_extract(parent_source.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')"
    "=parent.local_change_sequence "
    "JOIN operation_attempts AS parent_attempt ON parent_attempt.root_key=parent_source.root_key "
    "AND parent_attempt.operation_id=parent_source.operation_id "
    "JOIN json_each(parent_source.source_event_ids) AS parent_event "
    "JOIN local_observation_journal AS parent_journal ON parent_journal.root_key=parent.root_key "
    "AND parent_journal.event_id=parent_event.value AND parent_journal.local_object_id=parent.local_object_id "
    "WHERE parent.root_key=?1 AND parent.platform_key=?3 AND parent.linked_item_id=?2 "
    "AND parent.lifecycle='missing' AND parent.dirty_state='delete_pending' AND parent.local_change_sequence>0 "
    "AND parent_journal.sequence=parent.local_change_sequence AND parent_journal.kind='deleted' "
    "AND parent_journal.status='planned' AND parent_journal.planned_operation_id=parent_source.operation_id "
    "AND parent_attempt.attempt_number=0 AND parent_attempt.state IN ('pending','runnable') "
    "AND parent_attempt.lease_generation IS NULL AND parent_attempt.started_unix_ms IS NULL "
    "AND parent_attempt.finished_unix_ms IS NULL AND parent_attempt.retry_count=0 "
    "AND parent_attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=parent_attempt.root_key "
    "AND later.operation_id=parent_attempt.operation_id AND later.attempt_number<>0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=parent_source.root_key "
    "AND handoff.source_operation_id=parent_source.operation_id))";

// The object's key and the root directory's identity share bytes 9 to 16
// (the volume), so a target on another volume never matches.
constexpr std::string_view office_save_target_unchanged_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects object "
    "JOIN platform_item_links link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "AND link.scope_id=object.linked_scope_id "
    "JOIN item_runtime_states state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_tree_items tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "JOIN sync_scopes scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "AND scope.role IN ('owner','collaborator') "
    "JOIN root_authority_state authority ON authority.root_key=tree.root_key "
    "JOIN root_authority_generations active ON active.root_key=authority.root_key "
    "AND active.authority_generation=authority.active_authority_generation "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.local_change_sequence=?3 "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes next WHERE next.root_key=object.root_key "
    "AND next.old_local_object_id=object.local_object_id) "
    "AND link.link_token=?4 AND link.platform_local_identity=?5 AND link.identity_generation=?6 "
    "AND link.last_validated_usn=?7 AND link.link_state=?8 "
    "AND tree.item_id=?9 AND tree.scope_id=?10 AND tree.kind='file' AND tree.tombstone=0 "
    "AND tree.revision=?11 AND tree.size=?12 AND tree.modified_unix_ms=?13 AND lower(tree.content_hash)=?14 "
    "AND state.pending_revision=tree.revision AND state.pending_remote_action='content' "
    "AND state.pending_content_version=?15 "
    "AND state.pending_content_fingerprint=tree.content_hash AND state.applied_revision=?16 "
    "AND state.base_revision=?16 AND state.base_content_version=?17 AND state.base_content_fingerprint=?18 "
    "AND active.root_tag=?19 AND substr(object.platform_key,9,8)=substr(active.root_directory_identity,9,8))";

}  // namespace

std::expected<std::optional<bool>, StoreError> object_changed_after_sequence(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const LocalObjectId& local_object_id,
                                                                             std::int64_t sequence) {
  return ask_keyed_store_predicate(store, object_changed_after_sequence_sql,
                                   {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> linked_present_file_exists(StateStore& store, const RootKey& root_key,
                                                           const PlatformKey& platform_key,
                                                           std::int64_t creation_evidence) {
  return ask_store_predicate(store, linked_present_file_sql,
                             {root_key.view(), platform_key.bytes(), creation_evidence});
}

std::expected<bool, StoreError> object_under_stable_parent(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           const PlatformKey& platform_key,
                                                           std::int64_t platform_identity_generation,
                                                           std::int64_t local_change_sequence,
                                                           const PlatformKey& parent_platform_key) {
  return ask_store_predicate(store, object_under_stable_parent_sql,
                             {root_key.view(), local_object_id.bytes(), platform_key.bytes(),
                              platform_identity_generation, local_change_sequence, parent_platform_key.bytes()});
}

std::expected<bool, StoreError> unlinked_new_folder_pending(StateStore& store, const RootKey& root_key,
                                                            const PlatformKey& platform_key,
                                                            std::int64_t creation_evidence) {
  return ask_store_predicate(store, unlinked_new_folder_pending_sql,
                             {root_key.view(), platform_key.bytes(), creation_evidence});
}

std::expected<bool, StoreError> linked_folder_settled(StateStore& store, const RootKey& root_key,
                                                      const PlatformKey& platform_key,
                                                      std::int64_t creation_evidence) {
  return ask_store_predicate(store, linked_folder_settled_sql,
                             {root_key.view(), platform_key.bytes(), creation_evidence});
}

std::expected<bool, StoreError> unplanned_folder_create_pending(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::string_view event_id) {
  return ask_store_predicate(store, unplanned_folder_create_pending_sql,
                             {root_key.view(), local_object_id.bytes(), event_id});
}

std::expected<bool, StoreError> child_create_in_flight(StateStore& store, const RootKey& root_key,
                                                       const LocalObjectId& parent_local_object_id) {
  return ask_store_predicate(store, child_create_in_flight_sql, {root_key.view(), parent_local_object_id.bytes()});
}

std::expected<bool, StoreError> child_plan_untouched(StateStore& store, const RootKey& root_key,
                                                     const LocalObjectId& parent_local_object_id) {
  return ask_store_predicate(store, child_plan_untouched_sql, {root_key.view(), parent_local_object_id.bytes()});
}

std::expected<bool, StoreError> parent_folder_delete_untouched(StateStore& store, const RootKey& root_key,
                                                               std::string_view item_id,
                                                               const PlatformKey& platform_key,
                                                               std::int64_t source_authority_generation) {
  return ask_store_predicate(store, parent_folder_delete_untouched_sql,
                             {root_key.view(), item_id, platform_key.bytes(), source_authority_generation});
}

std::expected<bool, StoreError> office_save_target_unchanged(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id,
                                                             const OfficeSaveTarget& target) {
  return ask_store_predicate(
      store, office_save_target_unchanged_sql,
      {root_key.view(), local_object_id.bytes(), target.local_change_sequence, target.link_token,
       target.platform_local_identity, target.identity_generation, target.last_validated_usn, target.link_state,
       target.item_id, target.scope_id, target.revision, target.size, target.modified_unix_ms, target.content_hash,
       target.pending_content_version, target.applied_revision, target.base_content_version,
       target.base_content_fingerprint, target.root_tag});
}

}  // namespace velmora::core
