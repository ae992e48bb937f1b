#include "store/echo/echo_lookups.h"

#include <string>

#include "store/db/store_predicate.h"
#include "store/observations/echo_proof.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_in_active_generation_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority USING(root_key) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation)";
constexpr std::string_view namespace_echo_expected_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind IN ('rename','move'))";
constexpr std::string_view file_create_echo_expected_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind='file_create')";
// One keyed row: no expectation yields none.
constexpr std::string_view echo_is_file_create_sql =
    "SELECT expected_mutation_kind='file_create' FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view echo_sequence_matches_with_older_revision_sql =
    "SELECT sequence=?3 AND expected_revision<?4 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view earlier_file_update_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND local_object_id=?2 AND sequence<?3 "
    "AND expected_mutation_kind='file_update')";
constexpr std::string_view pending_file_update_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority USING(root_key) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.authority_generation=authority.active_authority_generation AND echo.response_state='pending' "
    "AND echo.echo_state IN ('pending','echoed'))";
constexpr std::string_view earlier_pending_create_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN root_authority_state AS authority "
    "ON authority.root_key=echo.root_key AND authority.active_authority_generation=echo.authority_generation "
    "WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.echo_state='pending' "
    "AND echo.expected_mutation_kind IN ('file_create','folder_create') "
    "AND echo.sequence < (SELECT MIN(journal.sequence) FROM local_observation_journal AS journal "
    "WHERE journal.root_key=?1 AND journal.event_id IN (SELECT value FROM json_each(?3))))";
constexpr std::string_view file_update_echo_acknowledged_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN native_echo_acknowledgements AS ack "
    "ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>0)";
// The transfer finished: a committed checkpoint covers the snapshot's size.
constexpr std::string_view echoed_update_awaits_reconcile_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo "
    "JOIN stable_content_snapshots snapshot USING(root_key,local_object_id,sequence) "
    "JOIN operation_attempts attempt USING(root_key,operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts a "
    "WHERE a.root_key=attempt.root_key AND a.operation_id=attempt.operation_id) "
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation' AND attempt.checkpoint_revision=1 "
    "AND EXISTS(SELECT 1 FROM transfer_checkpoints cp WHERE cp.root_key=echo.root_key "
    "AND cp.operation_id=echo.operation_id AND cp.committed=1 AND cp.logical_bytes=snapshot.size))";
constexpr std::string_view running_upload_echo_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority USING(root_key) "
    "JOIN local_objects object USING(root_key,local_object_id) "
    "JOIN operation_attempts attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.local_change_sequence=echo.sequence "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND attempt.attempt_number=?3 AND attempt.checkpoint_revision=0 AND attempt.state='running' "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts receipt WHERE receipt.root_key=echo.root_key "
    "AND receipt.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints checkpoint WHERE checkpoint.root_key=echo.root_key "
    "AND checkpoint.operation_id=echo.operation_id))";

constexpr std::string_view file_update_echo_confirmed_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.local_object_id=?3 AND echo.sequence=?4 AND echo.expected_mutation_kind='file_update' "
    "AND echo.expected_item_id=?5 AND echo.expected_revision=?6 AND echo.expected_size=?7 "
    "AND lower(echo.expected_fingerprint)=?8 AND echo.client_mutation_id=?9 AND echo.echo_state='echoed' "
    "AND echo.response_state='responded' AND echo.authoritative_echo_revision>0)";
constexpr std::string_view superseded_snapshot_of_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot JOIN mutation_echo_expectations echo "
    "ON echo.root_key=snapshot.root_key AND echo.local_object_id=snapshot.local_object_id "
    "AND echo.sequence=snapshot.sequence "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 AND snapshot.size=?6 "
    "AND snapshot.checksum=?7 AND snapshot.snapshot_state='superseded' AND echo.operation_id=?8 "
    "AND echo.authority_generation=?9)";
constexpr std::string_view stable_snapshot_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot JOIN local_objects object "
    "USING(root_key,local_object_id) "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.snapshot_state='stable' AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 "
    "AND snapshot.size=?6 AND snapshot.checksum=?7 AND snapshot.creation_evidence=?8 "
    "AND snapshot.modified_100ns=?9 AND snapshot.journal_id=object.journal_id AND snapshot.observed_usn IS ?10)";
constexpr std::string_view md5_snapshot_matches_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot "
    "JOIN local_observation_journal journal USING(root_key,local_object_id,sequence) "
    "JOIN mutation_echo_expectations echo ON echo.root_key=snapshot.root_key "
    "AND echo.local_object_id=snapshot.local_object_id AND echo.sequence=snapshot.sequence "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 "
    "AND snapshot.size=?6 AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?7 "
    "AND snapshot.creation_evidence=?8 AND snapshot.modified_100ns=?9 "
    "AND snapshot.observed_usn IS ?10 AND snapshot.journal_id IS journal.observed_journal_id "
    "AND echo.operation_id=?11 AND lower(echo.expected_fingerprint)=?12)";

constexpr std::string_view echoed_file_create_awaiting_link_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN sync_tree_items AS created ON created.root_key=object.root_key AND created.item_id=object.linked_item_id "
    "AND created.scope_id=object.linked_scope_id "
    "JOIN platform_item_links AS link ON link.root_key=created.root_key "
    "AND link.item_id=created.item_id AND link.scope_id=created.scope_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN operation_attempts AS transfer ON transfer.root_key=echo.root_key "
    "AND transfer.operation_id=echo.operation_id "
    "AND transfer.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=transfer.root_key AND latest.operation_id=transfer.operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file' "
    "AND echo.expected_item_id IS NULL AND echo.expected_parent_item_id=?5 AND echo.expected_revision IS NULL "
    "AND lower(echo.expected_fingerprint)=?14 AND echo.expected_size=?7 "
    "AND echo.client_mutation_id=?8 AND echo.echo_state='echoed' "
    "AND echo.response_state='responded' AND echo.authoritative_echo_revision>=0 "
    "AND object.platform_key=?9 AND object.platform_identity_generation=?10 "
    "AND object.creation_evidence=?11 AND object.current_size=?7 "
    "AND object.current_modified_100ns=?12 AND object.observed_usn IS ?13 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='awaiting_remote_echo' "
    "AND object.linked_item_id=created.item_id AND object.linked_scope_id=created.scope_id "
    "AND created.parent_item_id=echo.expected_parent_item_id "
    "AND created.kind='file' AND created.revision=echo.authoritative_echo_revision "
    "AND created.size=echo.expected_size AND lower(created.content_hash)=lower(echo.expected_fingerprint) "
    "AND link.identity_generation=object.platform_identity_generation AND link.link_state='planned' "
    "AND journal.planned_operation_id=echo.operation_id AND journal.status='planned' "
    "AND journal.event_id IN (SELECT value FROM json_each("
    "(SELECT source_event_ids FROM operation_tasks WHERE root_key=?1 AND operation_id=?2))) "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' "
    "AND snapshot.checksum=?6 AND snapshot.size=?7 "
    "AND snapshot.platform_key=?9 AND snapshot.platform_identity_generation=?10 "
    "AND snapshot.creation_evidence=?11 AND snapshot.modified_100ns=?12 AND snapshot.observed_usn IS ?13 "
    "AND transfer.state='succeeded' AND transfer.attempt_number>0 "
    "AND transfer.lease_generation>0 AND transfer.failure_category IS NULL)";
constexpr std::string_view namespace_echo_settled_for_item_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS namespace_echo "
    "JOIN native_echo_acknowledgements AS ack ON ack.root_key=namespace_echo.root_key "
    "AND ack.operation_id=namespace_echo.operation_id "
    "JOIN local_objects AS object ON object.root_key=namespace_echo.root_key "
    "AND object.local_object_id=namespace_echo.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=namespace_echo.root_key "
    "AND link.item_id=namespace_echo.expected_item_id "
    "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_tree_items AS item ON item.root_key=state.root_key AND item.item_id=state.item_id "
    "JOIN root_authority_state AS authority ON authority.root_key=namespace_echo.root_key "
    "WHERE namespace_echo.root_key=?1 "
    "AND namespace_echo.local_object_id=(SELECT current_echo.local_object_id "
    "FROM mutation_echo_expectations AS current_echo WHERE current_echo.root_key=?1 AND current_echo.operation_id=?2) "
    "AND namespace_echo.expected_item_id=?3 AND namespace_echo.expected_mutation_kind IN ('rename','move') "
    "AND namespace_echo.response_state='responded' AND namespace_echo.echo_state='echoed' "
    "AND namespace_echo.authoritative_echo_revision=?4 "
    "AND namespace_echo.authority_generation=authority.active_authority_generation "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>0 AND ack.ack_usn=link.last_validated_usn "
    "AND object.lifecycle='present' "
    "AND object.dirty_state='dirty' AND state.local_mutation_state IN ('clean','dirty') "
    "AND object.linked_item_id=namespace_echo.expected_item_id "
    "AND object.platform_key=link.platform_local_identity "
    "AND object.platform_identity_generation=link.identity_generation "
    "AND object.observed_usn>=ack.ack_usn AND object.current_placement=namespace_echo.expected_placement "
    "AND link.link_state='present' AND state.applied_revision=?4 "
    "AND state.pending_remote_action='none' AND state.conflict_state='none' "
    "AND state.base_content_version=?5 AND object.base_content_version=?5 "
    "AND state.base_revision=object.base_remote_revision "
    "AND lower(state.base_content_fingerprint)=lower(object.base_fingerprint) AND object.base_content_size>=0 "
    "AND item.scope_id=state.scope_id AND item.kind='file' AND item.tombstone=0 "
    "AND item.revision=state.applied_revision AND item.parent_item_id=?6 "
    "AND item.size=object.base_content_size AND lower(item.content_hash)=lower(object.base_fingerprint) "
    "AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS later_ack "
    "JOIN mutation_echo_expectations AS later_echo ON later_echo.root_key=later_ack.root_key "
    "AND later_echo.operation_id=later_ack.operation_id "
    "WHERE later_echo.root_key=namespace_echo.root_key "
    "AND later_echo.local_object_id=namespace_echo.local_object_id "
    "AND later_echo.expected_mutation_kind IN ('rename','move') "
    "AND later_echo.sequence>namespace_echo.sequence AND later_ack.ack_state='pending'))";
// Every sequence from the echo's to the object's current one is a planned or
// pending content change of the same identity: no gap, no other kind.
constexpr std::string_view running_upload_overtaken_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "JOIN local_observation_journal AS original ON original.root_key=echo.root_key "
    "AND original.local_object_id=echo.local_object_id AND original.sequence=echo.sequence "
    "JOIN local_observation_journal AS latest ON latest.root_key=object.root_key "
    "AND latest.local_object_id=object.local_object_id AND latest.sequence=object.local_change_sequence "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL "
    "AND attempt.attempt_number=?5 AND attempt.lease_generation=?6 AND attempt.state='running' "
    "AND attempt.checkpoint_revision=0 "
    "AND attempt.attempt_number=(SELECT MAX(current.attempt_number) FROM operation_attempts AS current "
    "WHERE current.root_key=attempt.root_key AND current.operation_id=attempt.operation_id) "
    "AND object.local_change_sequence=?7 AND object.local_change_sequence>echo.sequence "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id=echo.expected_item_id "
    "AND object.platform_key=?8 AND object.platform_identity_generation=?9 "
    "AND link.platform_local_identity=?8 AND link.identity_generation=?9 AND link.link_state='present' "
    "AND original.kind='content_modified' AND original.status='planned' "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS source_plan JOIN operation_tasks AS upload_child "
    "ON upload_child.root_key=source_plan.root_key AND upload_child.operation_id=echo.operation_id "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=upload_child.root_key "
    "AND dependency.operation_id=upload_child.operation_id "
    "AND dependency.depends_on_operation_id=source_plan.operation_id "
    "WHERE source_plan.root_key=original.root_key AND source_plan.operation_id=original.planned_operation_id "
    "AND source_plan.intent='reconcile_local_observation' "
    "AND EXISTS(SELECT 1 FROM json_each(source_plan.source_event_ids) AS source_event "
    "WHERE source_event.value=original.event_id) "
    "AND upload_child.intent='upload_content' AND upload_child.executor_family='transfer' "
    "AND upload_child.priority='p3_user_mutation' AND upload_child.source_event_ids=json_array(original.event_id)) "
    "AND original.observed_platform_key=?8 AND original.observed_generation=?9 "
    "AND latest.kind='content_modified' AND latest.status='planned' "
    "AND latest.observed_platform_key=?8 AND latest.observed_generation=?9 "
    "AND latest.observed_creation_evidence=object.creation_evidence "
    "AND latest.observed_size=object.current_size AND latest.observed_modified_100ns=object.current_modified_100ns "
    "AND latest.observed_usn IS object.observed_usn "
    "AND (SELECT COUNT(*) FROM local_observation_journal AS lineage "
    "WHERE lineage.root_key=object.root_key AND lineage.local_object_id=object.local_object_id "
    "AND lineage.sequence BETWEEN echo.sequence AND object.local_change_sequence "
    "AND lineage.kind='content_modified' AND lineage.status IN ('planned','pending') "
    "AND lineage.observed_platform_key=?8 AND lineage.observed_generation=?9 "
    "AND lineage.observed_creation_evidence=object.creation_evidence)"
    "=object.local_change_sequence-echo.sequence+1 "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=echo.root_key "
    "AND receipt.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=echo.root_key "
    "AND checkpoint.operation_id=echo.operation_id))";

// A replacement plan that superseded the older plan and whose hand-off
// target never ran also settles the older echo.
const std::string& older_unsettled_echo_sql() {
  static const std::string text =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS older WHERE older.root_key=?1 "
      "AND older.local_object_id=?2 AND older.operation_id<>?3 AND older.sequence<?4 "
      "AND older.echo_state<>'echoed' AND NOT " + namespace_undo_completed_condition("older") +
      " AND older.operation_id NOT IN(SELECT value FROM json_each(?5)) "
      "AND NOT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff JOIN operation_tasks AS replacement "
      "ON replacement.root_key=handoff.root_key AND replacement.operation_id=?3 "
      "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key "
      "AND target_attempt.operation_id=handoff.mutation_operation_id "
      "WHERE handoff.root_key=older.root_key AND handoff.source_operation_id=older.operation_id "
      "AND json_extract(replacement.payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')="
      "older.operation_id "
      "AND json_extract(replacement.payload,'$.payload.LocalMutationPlanV1.supersession.mutation_operation_id')="
      "handoff.mutation_operation_id "
      "AND target_attempt.attempt_number=0 AND target_attempt.state='cancelled' "
      "AND target_attempt.failure_category='local_mutation_superseded' AND target_attempt.lease_generation IS NULL "
      "AND target_attempt.started_unix_ms IS NULL AND target_attempt.finished_unix_ms IS NULL "
      "AND target_attempt.retry_count=0 AND target_attempt.checkpoint_revision=0 "
      "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=target_attempt.root_key "
      "AND later.operation_id=target_attempt.operation_id AND later.attempt_number>0) "
      "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=target_attempt.root_key "
      "AND receipt.operation_id=target_attempt.operation_id)))";
  return text;
}

// An echo counts as answered when its response arrived or when the platform
// proves the change was this system's own.
const std::string& acknowledgement_ready_sql() {
  static const std::string text =
      "SELECT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack "
      "JOIN mutation_echo_expectations AS echo ON echo.root_key=ack.root_key AND echo.operation_id=ack.operation_id "
      "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
      "JOIN platform_item_links AS link ON link.root_key=echo.root_key AND link.item_id=echo.expected_item_id "
      "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
      "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
      "WHERE ack.root_key=?1 AND ack.operation_id=?2 AND ack.ack_state='pending' "
      "AND echo.expected_item_id=?3 AND echo.local_object_id=?4 "
      "AND (echo.expected_mutation_kind IN ('rename','move') OR (echo.expected_mutation_kind='file_update' "
      "AND echo.expected_item_kind='file' AND object.kind='file' AND echo.expected_size=object.current_size)) "
      "AND echo.echo_state='echoed' AND (echo.response_state='responded' OR " +
      echo_proof_predicate_sql("echo", true, false) +
      ") AND echo.authority_generation=?5 AND authority.active_authority_generation=?5 "
      "AND object.lifecycle='present' AND object.dirty_state='clean' "
      "AND object.linked_item_id=?3 AND object.platform_key=?6 "
      "AND object.current_placement=?7 AND echo.expected_placement=?7 AND object.observed_usn=?8 "
      "AND link.link_state='present' AND link.platform_local_identity=?6 "
      "AND link.link_token=?9 AND link.identity_generation=?10 "
      "AND link.identity_generation=object.platform_identity_generation AND link.last_validated_usn=?11 "
      "AND state.local_mutation_state='clean' AND state.applied_revision=echo.authoritative_echo_revision "
      "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=echo.root_key "
      "AND newer.local_object_id=echo.local_object_id AND newer.sequence>echo.sequence "
      "AND newer.status NOT IN ('settled','suppressed')))";
  return text;
}

}  // namespace

std::string namespace_undo_completed_condition(std::string_view alias) {
  const std::string a(alias);
  return "EXISTS(SELECT 1 FROM operation_tasks undo JOIN mutation_echo_handoffs handoff "
         "ON handoff.root_key=undo.root_key AND handoff.source_operation_id=" + a + ".operation_id "
         "JOIN operation_tasks source ON source.root_key=handoff.root_key "
         "AND source.operation_id=handoff.source_operation_id "
         "JOIN remote_apply_checkpoints completed ON completed.root_key=undo.root_key "
         "AND completed.operation_id=undo.operation_id "
         "JOIN operation_attempts attempt ON attempt.root_key=completed.root_key "
         "AND attempt.operation_id=completed.operation_id AND attempt.attempt_number=completed.attempt_number "
         "WHERE undo.root_key=" + a + ".root_key AND undo.operation_id='namespace-undo:'||" + a + ".operation_id "
         "AND undo.intent='reconcile_local_observation' AND undo.executor_family='metadata' "
         "AND json_array_length(undo.payload,'$.payload.NamespaceRestorationV1.selected_undo_snapshot')=32 "
         "AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.source_namespace_operation_id')="
         "handoff.mutation_operation_id "
         "AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.local_object_id')="
         "json_extract(source.payload,'$.payload.LocalMutationPlanV1.local_object_id') "
         "AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.local_sequence')=" + a + ".sequence "
         "AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.stable_item_id')=" + a +
         ".expected_item_id "
         "AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.expected_revision')=" + a +
         ".expected_revision "
         "AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.root_authority_generation')=" + a +
         ".authority_generation "
         "AND completed.item_id=" + a + ".expected_item_id AND completed.revision=" + a + ".expected_revision "
         "AND completed.effect='relocate_same_link' AND completed.phase='writer_committed' "
         "AND completed.terminal_disposition IS NULL "
         "AND attempt.attempt_number>0 AND attempt.state='succeeded' AND attempt.lease_generation>0 "
         "AND attempt.attempt_number=(SELECT MAX(current.attempt_number) FROM operation_attempts current "
         "WHERE current.root_key=attempt.root_key AND current.operation_id=attempt.operation_id))";
}

std::expected<bool, StoreError> echo_in_active_generation_exists(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id) {
  return ask_store_predicate(store, echo_in_active_generation_exists_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> namespace_echo_expected(StateStore& store, const RootKey& root_key,
                                                        std::string_view operation_id) {
  return ask_store_predicate(store, namespace_echo_expected_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> file_create_echo_expected(StateStore& store, const RootKey& root_key,
                                                          std::string_view operation_id) {
  return ask_store_predicate(store, file_create_echo_expected_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> echo_is_file_create(StateStore& store, const RootKey& root_key,
                                                    std::string_view operation_id) {
  return ask_store_predicate(store, echo_is_file_create_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> echo_sequence_matches_with_older_revision(StateStore& store, const RootKey& root_key,
                                                                          std::string_view operation_id,
                                                                          std::int64_t sequence,
                                                                          std::int64_t revision) {
  return ask_store_predicate(store, echo_sequence_matches_with_older_revision_sql,
                             {root_key.view(), operation_id, sequence, revision});
}

std::expected<bool, StoreError> earlier_file_update_echo_exists(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::int64_t sequence) {
  return ask_store_predicate(store, earlier_file_update_echo_exists_sql,
                             {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> pending_file_update_echo_exists(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id) {
  return ask_store_predicate(store, pending_file_update_echo_exists_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> earlier_pending_create_echo_exists(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::string_view event_ids_json) {
  return ask_store_predicate(store, earlier_pending_create_echo_exists_sql,
                             {root_key.view(), local_object_id.bytes(), event_ids_json});
}

std::expected<bool, StoreError> file_update_echo_acknowledged(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id) {
  return ask_store_predicate(store, file_update_echo_acknowledged_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> echoed_update_awaits_reconcile(StateStore& store, const RootKey& root_key,
                                                               std::string_view operation_id) {
  return ask_store_predicate(store, echoed_update_awaits_reconcile_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> running_upload_echo_untouched(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id,
                                                              std::int64_t attempt_number) {
  return ask_store_predicate(store, running_upload_echo_untouched_sql, {root_key.view(), operation_id, attempt_number});
}

std::expected<bool, StoreError> file_update_echo_confirmed(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id,
                                                           const FileUpdateEchoFacts& f) {
  return ask_store_predicate(store, file_update_echo_confirmed_sql,
                             {root_key.view(), operation_id, f.local_object_id.bytes(), f.sequence,
                              f.expected_item_id, f.expected_revision, f.expected_size, f.expected_fingerprint,
                              f.client_mutation_id});
}

std::expected<bool, StoreError> superseded_snapshot_of_echo_exists(StateStore& store, const RootKey& root_key,
                                                                   const SnapshotFacts& s,
                                                                   std::string_view operation_id,
                                                                   std::int64_t authority_generation) {
  return ask_store_predicate(store, superseded_snapshot_of_echo_exists_sql,
                             {root_key.view(), s.local_object_id.bytes(), s.sequence, s.platform_key.bytes(),
                              s.platform_identity_generation, s.size, s.checksum, operation_id,
                              authority_generation});
}

std::expected<bool, StoreError> stable_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                        const SnapshotFacts& s) {
  return ask_store_predicate(store, stable_snapshot_matches_sql,
                             {root_key.view(), s.local_object_id.bytes(), s.sequence, s.platform_key.bytes(),
                              s.platform_identity_generation, s.size, s.checksum, s.creation_evidence,
                              s.modified_100ns, s.observed_usn});
}

std::expected<bool, StoreError> md5_snapshot_matches_echo(StateStore& store, const RootKey& root_key,
                                                          const SnapshotFacts& s, std::string_view operation_id,
                                                          std::string_view expected_fingerprint) {
  return ask_store_predicate(store, md5_snapshot_matches_echo_sql,
                             {root_key.view(), s.local_object_id.bytes(), s.sequence, s.platform_key.bytes(),
                              s.platform_identity_generation, s.size, s.checksum, s.creation_evidence,
                              s.modified_100ns, s.observed_usn, operation_id, expected_fingerprint});
}

std::expected<bool, StoreError> echoed_file_create_awaiting_link(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id,
                                                                 const FileCreateEchoFacts& f) {
  return ask_store_predicate(store, echoed_file_create_awaiting_link_sql,
                             {root_key.view(), operation_id, f.local_object_id.bytes(), f.sequence,
                              f.expected_parent_item_id, f.snapshot_checksum, f.size, f.client_mutation_id,
                              f.platform_key.bytes(), f.platform_identity_generation, f.creation_evidence,
                              f.modified_100ns, f.observed_usn, f.expected_fingerprint});
}

std::expected<bool, StoreError> namespace_echo_settled_for_item(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id,
                                                                std::string_view item_id, std::int64_t revision,
                                                                std::int64_t base_content_version,
                                                                std::string_view parent_item_id) {
  return ask_store_predicate(store, namespace_echo_settled_for_item_sql,
                             {root_key.view(), operation_id, item_id, revision, base_content_version,
                              parent_item_id});
}

std::expected<bool, StoreError> running_upload_overtaken_by_content_changes(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const OvertakenUpload& u) {
  return ask_store_predicate(store, running_upload_overtaken_sql,
                             {root_key.view(), u.operation_id, u.local_object_id.bytes(), u.echo_sequence,
                              u.attempt_number, u.lease_generation, u.current_sequence, u.platform_key.bytes(),
                              u.platform_identity_generation});
}

std::expected<bool, StoreError> older_unsettled_echo_exists(StateStore& store, const RootKey& root_key,
                                                            const LocalObjectId& local_object_id,
                                                            std::string_view replacing_operation_id,
                                                            std::int64_t sequence,
                                                            std::string_view ignored_operation_ids_json) {
  return ask_store_predicate(store, older_unsettled_echo_sql(),
                             {root_key.view(), local_object_id.bytes(), replacing_operation_id, sequence,
                              ignored_operation_ids_json});
}

std::expected<bool, StoreError> acknowledgement_ready_to_settle(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id,
                                                                const AcknowledgementFacts& f) {
  return ask_store_predicate(store, acknowledgement_ready_sql(),
                             {root_key.view(), operation_id, f.item_id, f.local_object_id.bytes(),
                              f.authority_generation, f.platform_key.bytes(), f.placement, f.observed_usn,
                              f.link_token.bytes(), f.identity_generation, f.last_validated_usn});
}

}  // namespace velmora::core
