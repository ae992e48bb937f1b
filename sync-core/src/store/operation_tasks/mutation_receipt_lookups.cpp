#include "store/operation_tasks/mutation_receipt_lookups.h"

#include <utility>

#include "store/db/sql_text.h"
#include "store/operation_tasks/promised_checksum_sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText latest_attempt_of_receipt =
    " JOIN operation_attempts attempt ON attempt.root_key=receipt.root_key"
    " AND attempt.operation_id=receipt.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)";

// The object's link is present on its key and generation, validated at or
// before the object's USN.
constexpr sql::ConstText object_link_validated =
    " EXISTS(SELECT 1 FROM platform_item_links link WHERE link.root_key=object.root_key"
    " AND link.item_id=object.linked_item_id AND link.scope_id=object.linked_scope_id"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn<=object.observed_usn)";

constexpr sql::ConstText settled_upload_attempt =
    " AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL";

// ?1 root, ?2 operation, ?3 attempt number, ?4 lease generation (IS).
constexpr std::string_view reconciled_receipt_blocked_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts AS receipt"
    " LEFT JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=receipt.root_key"
    " AND handoff.mutation_operation_id=receipt.operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=receipt.root_key"
    " AND echo.operation_id=COALESCE(handoff.source_operation_id,receipt.operation_id)"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " AND authority.active_authority_generation=echo.authority_generation"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key"
    " AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence"
    " AND journal.planned_operation_id=echo.operation_id"
    " JOIN operation_attempts AS current ON current.root_key=receipt.root_key"
    " AND current.operation_id=receipt.operation_id AND current.attempt_number=?3"
    " WHERE receipt.root_key=?1 AND receipt.operation_id=?2 AND receipt.state='reconciled'"
    " AND receipt.semantic_result IS NULL AND receipt.authoritative_echo_revision IS NOT NULL"
    " AND length(receipt.request_fingerprint)>0 AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id))"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=receipt.authoritative_echo_revision"
    " AND current.state='blocked' AND current.failure_category='reconcile_mutation'"
    " AND current.lease_generation IS ?4)";

// ?1 root, ?2 operation, ?3 attempt, ?4 lease, ?5 item, ?6 sequence, ?7
// client mutation id, ?8 object, ?9 parent, ?10 revision, ?11 fingerprint,
// ?12 size.
constexpr auto deduplicated_upload_receipt_awaits_echo_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts receipt"
    " JOIN mutation_echo_expectations echo ON echo.root_key=receipt.root_key AND echo.operation_id=receipt.operation_id"
    " JOIN operation_attempts attempt ON attempt.root_key=receipt.root_key"
    " AND attempt.operation_id=receipt.operation_id"
    " JOIN local_objects object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " WHERE receipt.root_key=?1 AND receipt.operation_id=?2"
    " AND receipt.state='acknowledged' AND receipt.semantic_result='deduplicated'"
    " AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision IS NULL"
    " AND echo.response_state='responded' AND echo.scan_state='pending'"
    " AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL"
    " AND attempt.attempt_number=?3 AND attempt.lease_generation=?4" +
    settled_upload_attempt +
    " AND object.dirty_state='awaiting_remote_echo'"
    " AND object.linked_item_id=?5 AND object.local_change_sequence=?6"
    " AND echo.client_mutation_id=?7 AND echo.local_object_id=?8 AND echo.sequence=?6"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?5"
    " AND echo.expected_parent_item_id=?9 AND echo.expected_revision=?10"
    " AND lower(echo.expected_fingerprint)=?11 AND echo.expected_size=?12)";
constexpr std::string_view deduplicated_upload_receipt_awaits_echo_sql = deduplicated_upload_receipt_awaits_echo_text;

// A file update whose object was replaced by a successor through a terminal
// lane, the successor bound by a completed obligation to the echoed snapshot.
constexpr sql::ConstText replaced_through_terminal_lane =
    " (object.dirty_state='delete_pending' AND object.lifecycle='replaced'"
    " AND echo.expected_mutation_kind='file_update' AND" + object_link_validated +
    " AND EXISTS(SELECT 1 FROM local_replacement_lanes lane JOIN local_objects successor"
    " ON successor.root_key=lane.root_key AND successor.local_object_id=lane.new_local_object_id"
    " WHERE lane.root_key=object.root_key AND lane.old_local_object_id=object.local_object_id"
    " AND lane.terminal_scan_id IS NOT NULL AND successor.lifecycle='present' AND successor.kind='file'"
    " AND successor.linked_item_id=echo.expected_item_id AND successor.linked_scope_id=object.linked_scope_id"
    " AND successor.current_placement=echo.expected_placement"
    " AND EXISTS(SELECT 1 FROM local_replacement_bind_obligations obligation"
    " JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " WHERE obligation.root_key=echo.root_key AND obligation.item_id=echo.expected_item_id"
    " AND obligation.scope_id=object.linked_scope_id AND obligation.file_update_operation_id=echo.operation_id"
    " AND obligation.echo_revision=echo.authoritative_echo_revision AND obligation.state='completed'"
    " AND obligation.new_local_object_id=object.local_object_id AND obligation.new_platform_key=object.platform_key"
    " AND obligation.new_identity_generation=object.platform_identity_generation"
    " AND obligation.creation_evidence=object.creation_evidence AND obligation.journal_id IS object.journal_id"
    " AND obligation.expected_usn=snapshot.observed_usn AND obligation.logical_size=echo.expected_size"
    " AND obligation.fingerprint=snapshot.checksum)))";

// ?1 root, ?2 operation, ?3 1 to skip the placement comparison.
constexpr auto upload_receipt_consistent_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts receipt"
    " JOIN operation_tasks task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id" +
    latest_attempt_of_receipt +
    " JOIN mutation_echo_expectations echo ON echo.root_key=receipt.root_key AND echo.operation_id=receipt.operation_id"
    " JOIN local_objects object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " WHERE receipt.root_key=?1 AND receipt.operation_id=?2"
    " AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id))"
    " AND task.intent='upload_content' AND task.executor_family='transfer'"
    " AND receipt.semantic_result IS NULL AND receipt.content_version>0"
    " AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL" +
    settled_upload_attempt +
    " AND ((receipt.state='acknowledged' AND receipt.authoritative_echo_revision IS NULL"
    " AND echo.response_state='responded' AND echo.scan_state='pending'"
    " AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL"
    " AND object.dirty_state='awaiting_remote_echo')"
    " OR (receipt.state='reconciled' AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision"
    " AND (receipt.authoritative_echo_revision>0 OR (echo.expected_mutation_kind='file_create'"
    " AND receipt.authoritative_echo_revision=0))"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='echoed'"
    " AND (object.dirty_state IN ('awaiting_remote_echo','clean')"
    " OR (object.dirty_state='dirty' AND echo.expected_mutation_kind IN ('file_update','file_create')"
    " AND (echo.expected_mutation_kind='file_create' OR object.linked_item_id=echo.expected_item_id)"
    " AND object.local_change_sequence>echo.sequence)"
    " OR" + replaced_through_terminal_lane + ")))"
    " AND (object.current_size=echo.expected_size"
    " OR (object.lifecycle='present' AND echo.expected_mutation_kind IN ('file_update','file_create')"
    " AND (echo.expected_mutation_kind='file_create' OR object.linked_item_id=echo.expected_item_id)"
    " AND object.linked_scope_id IS NOT NULL AND object.local_change_sequence>echo.sequence"
    " AND object.local_change_sequence-echo.sequence<=256"
    " AND object.dirty_state IN ('dirty','awaiting_remote_echo','clean')"
    " AND (object.dirty_state<>'clean' OR (object.base_remote_revision>=echo.authoritative_echo_revision"
    " AND object.base_content_version>=receipt.content_version)) AND" + object_link_validated + "))"
    " AND (object.current_placement=echo.expected_placement OR ?3=1)"
    " AND EXISTS(SELECT 1 FROM stable_content_snapshots snapshot WHERE snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " AND snapshot.size=echo.expected_size AND " + promised_checksum_head + "snapshot" + promised_checksum_tail + "))";
constexpr std::string_view upload_receipt_consistent_sql = upload_receipt_consistent_text;

// Observations of the object after the echo's sequence, each a quiet scan of
// the same file where it stands now, one per sequence step; a USN that went
// back in between breaks the run.
constexpr sql::ConstText quiet_observation_run =
    " (SELECT COUNT(*) FROM local_observation_journal successor WHERE successor.root_key=object.root_key"
    " AND successor.local_object_id=object.local_object_id AND successor.sequence>echo.sequence"
    " AND successor.sequence<=object.local_change_sequence"
    " AND successor.source IN ('watcher_scan','initial_scan') AND successor.kind IN ('metadata_modified',"
    "'content_modified')"
    " AND (successor.status='pending' OR (successor.kind='metadata_modified' AND successor.status='suppressed'))"
    " AND successor.planned_operation_id IS NULL AND successor.suppression_operation_id IS NULL"
    " AND successor.before_placement IS NULL AND successor.after_placement=object.current_placement"
    " AND successor.observed_platform_key=object.platform_key"
    " AND successor.observed_generation=object.platform_identity_generation"
    " AND successor.observed_creation_evidence=object.creation_evidence"
    " AND successor.observed_journal_id IS object.journal_id AND successor.observed_usn>0"
    " AND (successor.sequence<object.local_change_sequence OR (successor.observed_usn=object.observed_usn"
    " AND successor.observed_size=object.current_size"
    " AND successor.observed_modified_100ns=object.current_modified_100ns))"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal later WHERE later.root_key=successor.root_key"
    " AND later.local_object_id=successor.local_object_id AND later.sequence>successor.sequence"
    " AND later.sequence<=object.local_change_sequence AND later.observed_usn IS NOT NULL"
    " AND later.observed_usn<successor.observed_usn))=object.local_change_sequence-echo.sequence";

// ?1 root, ?2 object or NULL, ?3 operation or NULL.
constexpr auto unlinked_create_receipt_reconciled_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts receipt"
    " JOIN operation_tasks task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id" +
    latest_attempt_of_receipt +
    " JOIN mutation_echo_expectations echo ON echo.root_key=receipt.root_key AND echo.operation_id=receipt.operation_id"
    " JOIN local_objects object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " WHERE receipt.root_key=?1 AND (?2 IS NULL OR echo.local_object_id=?2)"
    " AND (?3 IS NULL OR receipt.operation_id=?3)"
    " AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) AND receipt.state='reconciled'"
    " AND (receipt.semantic_result='deduplicated' OR receipt.semantic_result IS NULL)"
    " AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision>=0 AND receipt.content_version>0" +
    settled_upload_attempt +
    " AND task.intent='upload_content' AND task.executor_family='transfer'"
    " AND json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create')=1"
    " AND echo.expected_mutation_kind='file_create' AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision=receipt.authoritative_echo_revision"
    " AND echo.response_state='responded' AND echo.scan_state='pending'"
    " AND (object.dirty_state='awaiting_remote_echo' OR (object.dirty_state='dirty' AND EXISTS("
    "SELECT 1 FROM operation_tasks bind JOIN operation_attempts bind_attempt"
    " ON bind_attempt.root_key=bind.root_key AND bind_attempt.operation_id=bind.operation_id"
    " WHERE bind.root_key=echo.root_key AND bind.intent='create_placeholder'"
    " AND json_extract(bind.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id')"
    "=echo.operation_id"
    " AND json_extract(bind.payload,"
    "'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode')='BindExistingResident'"
    " AND bind_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest"
    " WHERE latest.root_key=bind_attempt.root_key AND latest.operation_id=bind_attempt.operation_id)"
    " AND bind_attempt.state='succeeded' AND bind_attempt.failure_category IS NULL"
    " AND bind_attempt.finished_unix_ms IS NOT NULL)))"
    " AND object.linked_item_id IS NOT NULL"
    " AND object.current_placement=echo.expected_placement AND object.local_change_sequence>echo.sequence"
    " AND object.local_change_sequence-echo.sequence<=256"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5'"
    " AND snapshot.size=echo.expected_size AND " +
    promised_checksum_head + "snapshot" + promised_checksum_tail +
    " AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.creation_evidence=object.creation_evidence AND snapshot.journal_id IS object.journal_id"
    " AND" + quiet_observation_run + ")";
constexpr std::string_view unlinked_create_receipt_reconciled_sql = unlinked_create_receipt_reconciled_text;

// ?1 root, ?2 operation.
constexpr auto replaced_source_receipt_reconciled_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts receipt"
    " JOIN operation_tasks task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id" +
    latest_attempt_of_receipt +
    " JOIN mutation_echo_expectations echo ON echo.root_key=receipt.root_key AND echo.operation_id=receipt.operation_id"
    " JOIN local_objects source ON source.root_key=echo.root_key AND source.local_object_id=echo.local_object_id"
    " JOIN stable_content_snapshots source_snapshot ON source_snapshot.root_key=echo.root_key"
    " AND source_snapshot.local_object_id=echo.local_object_id AND source_snapshot.sequence=echo.sequence"
    " JOIN local_replacement_bind_obligations source_bind ON source_bind.root_key=echo.root_key"
    " AND source_bind.file_update_operation_id=echo.operation_id"
    " AND source_bind.echo_revision=echo.authoritative_echo_revision AND source_bind.item_id=echo.expected_item_id"
    " AND source_bind.scope_id=source.linked_scope_id AND source_bind.state='completed'"
    " AND source_bind.new_local_object_id=source.local_object_id AND source_bind.new_platform_key=source.platform_key"
    " AND source_bind.new_identity_generation=source.platform_identity_generation"
    " AND source_bind.creation_evidence=source.creation_evidence AND source_bind.journal_id IS source.journal_id"
    " AND source_bind.expected_usn=source_snapshot.observed_usn AND source_bind.logical_size=echo.expected_size"
    " AND source_bind.fingerprint=source_snapshot.checksum"
    " JOIN local_replacement_lanes terminal_lane ON terminal_lane.root_key=source.root_key"
    " AND terminal_lane.old_local_object_id=source.local_object_id AND terminal_lane.terminal_scan_id IS NOT NULL"
    " JOIN local_terminal_absences absence ON absence.root_key=terminal_lane.root_key"
    " AND absence.scan_id=terminal_lane.terminal_scan_id AND absence.local_object_id=terminal_lane.old_local_object_id"
    " AND absence.deletion_sequence=source.local_change_sequence AND absence.preterminal_clean=1"
    " JOIN local_terminal_deletion_facts terminal ON terminal.root_key=absence.root_key"
    " AND terminal.local_object_id=absence.local_object_id AND terminal.deletion_sequence=absence.deletion_sequence"
    " AND terminal.preterminal_clean=absence.preterminal_clean"
    " AND terminal.preterminal_facts_digest=absence.preterminal_facts_digest"
    " AND terminal.preterminal_lifecycle='present' AND terminal.preterminal_dirty_state='clean'"
    " AND terminal.preterminal_identity_generation=source_bind.new_identity_generation"
    " AND terminal.preterminal_linked_item_id=echo.expected_item_id"
    " AND terminal.preterminal_linked_scope_id=source_bind.scope_id"
    " AND terminal.preterminal_placement=echo.expected_placement"
    " JOIN local_objects successor ON successor.root_key=terminal_lane.root_key"
    " AND successor.local_object_id=terminal_lane.new_local_object_id"
    " AND successor.lifecycle='present' AND successor.dirty_state='clean'"
    " AND successor.linked_item_id=echo.expected_item_id AND successor.linked_scope_id=source_bind.scope_id"
    " AND successor.current_placement=echo.expected_placement AND successor.observed_usn>0"
    " JOIN local_replacement_bind_obligations successor_bind ON successor_bind.root_key=successor.root_key"
    " AND successor_bind.item_id=successor.linked_item_id AND successor_bind.scope_id=successor.linked_scope_id"
    " AND successor_bind.new_local_object_id=successor.local_object_id"
    " AND successor_bind.new_platform_key=successor.platform_key"
    " AND successor_bind.new_identity_generation=successor.platform_identity_generation"
    " AND successor_bind.creation_evidence=successor.creation_evidence"
    " AND successor_bind.journal_id IS successor.journal_id AND successor_bind.expected_usn<=successor.observed_usn"
    " AND successor_bind.completed_usn=successor.observed_usn AND successor_bind.logical_size=successor.current_size"
    " AND successor_bind.state='completed'"
    " JOIN mutation_echo_expectations successor_echo ON successor_echo.root_key=successor_bind.root_key"
    " AND successor_echo.operation_id=successor_bind.file_update_operation_id"
    " AND successor_echo.expected_mutation_kind='file_update'"
    " AND successor_echo.expected_item_id=successor.linked_item_id"
    " AND successor_echo.expected_placement=successor.current_placement"
    " AND successor_echo.authoritative_echo_revision=successor_bind.echo_revision"
    " AND successor_echo.response_state='responded' AND successor_echo.scan_state='pending'"
    " AND successor_echo.echo_state='echoed'"
    " JOIN mutation_receipts successor_receipt ON successor_receipt.root_key=successor_echo.root_key"
    " AND successor_receipt.operation_id=successor_echo.operation_id AND successor_receipt.state='reconciled'"
    " AND successor_receipt.authoritative_echo_revision=successor_echo.authoritative_echo_revision"
    " AND successor_receipt.content_version>0 AND successor_receipt.semantic_result IS NULL"
    " JOIN operation_tasks successor_task ON successor_task.root_key=successor_echo.root_key"
    " AND successor_task.operation_id=successor_echo.operation_id AND successor_task.intent='upload_content'"
    " AND successor_task.executor_family='transfer'"
    " JOIN operation_attempts successor_attempt ON successor_attempt.root_key=successor_task.root_key"
    " AND successor_attempt.operation_id=successor_task.operation_id"
    " AND successor_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest"
    " WHERE latest.root_key=successor_attempt.root_key AND latest.operation_id=successor_attempt.operation_id)"
    " AND successor_attempt.state='succeeded' AND successor_attempt.failure_category IS NULL"
    " AND successor_attempt.finished_unix_ms IS NOT NULL"
    " JOIN stable_content_snapshots successor_snapshot ON successor_snapshot.root_key=successor_bind.root_key"
    " AND successor_snapshot.local_object_id=successor_bind.new_local_object_id"
    " AND successor_snapshot.sequence=successor_bind.local_sequence"
    " AND successor_snapshot.observed_usn=successor_bind.expected_usn"
    " AND successor_snapshot.size=successor_bind.logical_size AND successor_snapshot.checksum=successor_bind.fingerprint"
    " JOIN platform_item_links link ON link.root_key=successor.root_key AND link.item_id=successor.linked_item_id"
    " AND link.scope_id=successor.linked_scope_id AND link.link_state='present'"
    " AND link.platform_local_identity=successor.platform_key"
    " AND link.identity_generation=successor.platform_identity_generation"
    " AND link.last_validated_usn=successor.observed_usn"
    " JOIN item_runtime_states runtime ON runtime.root_key=successor.root_key"
    " AND runtime.item_id=successor.linked_item_id"
    " JOIN sync_tree_items tree ON tree.root_key=runtime.root_key AND tree.item_id=runtime.item_id"
    " AND tree.scope_id=successor.linked_scope_id"
    " WHERE receipt.root_key=?1 AND receipt.operation_id=?2"
    " AND receipt.state='reconciled' AND receipt.semantic_result IS NULL"
    " AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision AND receipt.content_version>0"
    " AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id))"
    " AND task.intent='upload_content' AND task.executor_family='transfer'" +
    settled_upload_attempt +
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision>0"
    " AND source.lifecycle='replaced' AND source.dirty_state='delete_pending'"
    " AND source.linked_item_id=echo.expected_item_id AND source.linked_scope_id=source_bind.scope_id"
    " AND source.current_placement=echo.expected_placement AND source.current_size=echo.expected_size AND " +
    promised_checksum_head + "source_snapshot" + promised_checksum_tail +
    " AND lower(hex(source_bind.fingerprint))=lower(echo.expected_fingerprint)"
    " AND successor_receipt.client_mutation_id=lower(hex(successor_echo.client_mutation_id))"
    " AND successor_echo.authoritative_echo_revision>echo.authoritative_echo_revision"
    " AND runtime.applied_revision=successor_echo.authoritative_echo_revision"
    " AND runtime.base_revision=runtime.applied_revision"
    " AND runtime.base_content_version=successor_receipt.content_version"
    " AND tree.revision=runtime.applied_revision AND tree.tombstone=0"
    " AND runtime.local_mutation_state='clean' AND runtime.conflict_state='none'"
    " AND successor.base_remote_revision=runtime.applied_revision"
    " AND successor.base_content_version=successor_receipt.content_version)";
constexpr std::string_view replaced_source_receipt_reconciled_sql = replaced_source_receipt_reconciled_text;

// ?1 root, ?2 upload, ?3 source event, ?4 object, ?5 sequence, ?6 item, ?7
// size, ?8 namespace operation, ?9 MD5 bytes, ?10 platform key, ?11
// generation, ?12 creation evidence, ?13 USN (IS), ?14 modified time, ?15
// base revision, ?16 namespace echo revision, ?17 mutation operation, ?18
// base content version, ?19 base fingerprint, ?20 1 for a settled
// observation, ?21 its planned operation (IS), ?22 1 for a replaced object.
constexpr std::string_view followup_upload_matches_namespace_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS upload"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=upload.root_key"
    " AND echo.operation_id=upload.operation_id"
    " JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key"
    " AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence"
    " JOIN local_objects AS object ON object.root_key=journal.root_key"
    " AND object.local_object_id=journal.local_object_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=journal.root_key"
    " AND snapshot.local_object_id=journal.local_object_id AND snapshot.sequence=journal.sequence"
    " JOIN mutation_echo_expectations AS namespace_echo ON namespace_echo.root_key=echo.root_key"
    " AND namespace_echo.operation_id=?8"
    " JOIN operation_tasks AS namespace_source ON namespace_source.root_key=namespace_echo.root_key"
    " AND namespace_source.operation_id=namespace_echo.operation_id"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=namespace_echo.root_key"
    " AND handoff.source_operation_id=namespace_echo.operation_id"
    " JOIN operation_tasks AS namespace_task ON namespace_task.root_key=handoff.root_key"
    " AND namespace_task.operation_id=handoff.mutation_operation_id"
    " JOIN operation_attempts AS namespace_target ON namespace_target.root_key=handoff.root_key"
    " AND namespace_target.operation_id=handoff.mutation_operation_id"
    " JOIN native_echo_acknowledgements AS namespace_ack ON namespace_ack.root_key=namespace_echo.root_key"
    " AND namespace_ack.operation_id=namespace_echo.operation_id"
    " WHERE upload.root_key=?1 AND upload.operation_id=?2"
    " AND upload.intent='upload_content' AND upload.executor_family='transfer'"
    " AND upload.source_event_ids=json_array(?3)"
    " AND json_type(upload.payload,'$.payload.UploadContent.namespace_content_followup') IS 'object'"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
    " AND echo.local_object_id=?4 AND echo.sequence=?5 AND echo.expected_item_id=?6 AND echo.expected_revision>0"
    " AND echo.expected_size=?7 AND lower(echo.expected_fingerprint)=lower(hex(?9))"
    " AND echo.response_state='responded' AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision>echo.expected_revision"
    " AND journal.event_id=?3 AND journal.source='watcher_scan' AND journal.kind='content_modified'"
    " AND ((?20=0 AND journal.status='pending' AND journal.planned_operation_id IS NULL)"
    " OR (?20=1 AND journal.status='settled' AND journal.planned_operation_id IS ?21))"
    " AND journal.suppression_operation_id IS NULL"
    " AND journal.observed_platform_key=?10 AND journal.observed_generation=?11"
    " AND journal.observed_creation_evidence=?12 AND journal.observed_usn IS ?13"
    " AND journal.observed_size=?7 AND journal.observed_modified_100ns=?14"
    " AND ((?22=0 AND object.lifecycle='present') OR (?22=1 AND object.lifecycle='replaced'"
    " AND object.dirty_state='clean' AND object.local_change_sequence=echo.sequence"
    " AND object.observed_usn IS ?13 AND object.current_modified_100ns=?14))"
    " AND object.kind='file' AND object.platform_key=?10 AND object.platform_identity_generation=?11"
    " AND object.creation_evidence=?12"
    " AND ((?20=0 AND object.observed_usn IS ?13) OR (?20=1 AND ?13>0 AND object.observed_usn>=?13"
    " AND object.journal_id=journal.observed_journal_id))"
    " AND object.current_size=?7 AND (?20=1 OR object.current_modified_100ns=?14)"
    " AND object.current_placement=echo.expected_placement AND object.linked_item_id=echo.expected_item_id"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5'"
    " AND snapshot.checksum=?9 AND snapshot.size=?7"
    " AND snapshot.platform_key=?10 AND snapshot.platform_identity_generation=?11"
    " AND snapshot.creation_evidence=?12 AND snapshot.modified_100ns=?14 AND snapshot.observed_usn IS ?13"
    " AND namespace_echo.expected_mutation_kind IN ('rename','move')"
    " AND namespace_echo.local_object_id=echo.local_object_id"
    " AND namespace_echo.expected_item_id=echo.expected_item_id"
    " AND namespace_source.intent='reconcile_local_observation' AND namespace_source.executor_family='metadata'"
    " AND json_extract(namespace_source.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')"
    "=namespace_echo.sequence"
    " AND namespace_task.expected_revision=namespace_echo.expected_revision"
    " AND json_extract(namespace_task.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')"
    "=namespace_source.operation_id"
    " AND namespace_echo.authoritative_echo_revision>namespace_echo.expected_revision"
    " AND json_extract(namespace_source.payload,'$.payload.LocalMutationPlanV1.base.revision')=?15"
    " AND json_extract(namespace_source.payload,'$.payload.LocalMutationPlanV1.base.content_version')=?18"
    " AND json_extract(namespace_source.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')=?19"
    " AND namespace_echo.response_state='responded' AND namespace_echo.echo_state='echoed'"
    " AND namespace_echo.authoritative_echo_revision=?16 AND handoff.mutation_operation_id=?17"
    " AND handoff.authority_generation=namespace_echo.authority_generation"
    " AND namespace_ack.ack_state='acknowledged'"
    " AND namespace_target.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=namespace_target.root_key AND latest.operation_id=namespace_target.operation_id)"
    " AND namespace_target.state='succeeded' AND namespace_target.failure_category IS NULL)";

}  // namespace

std::expected<bool, StoreError> reconciled_receipt_blocked_attempt(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   std::int64_t attempt_number,
                                                                   std::optional<std::int64_t> lease_generation) {
  return ask_store_predicate(store, reconciled_receipt_blocked_attempt_sql,
                             {root_key.view(), operation_id.view(), attempt_number, lease_generation});
}

std::expected<bool, StoreError> deduplicated_upload_receipt_awaits_echo(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id,
                                                                        const DeduplicatedUploadFacts& f) {
  return ask_store_predicate(store, deduplicated_upload_receipt_awaits_echo_sql,
                             {root_key.view(), operation_id.view(), f.attempt_number, f.lease_generation, f.item_id,
                              f.sequence, sql::blob(f.client_mutation_id), sql::blob(f.local_object_id.view()),
                              f.expected_parent_item_id, f.expected_revision, f.expected_fingerprint,
                              f.expected_size});
}

std::expected<bool, StoreError> upload_receipt_consistent(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id, bool ignore_placement) {
  return ask_store_predicate(store, upload_receipt_consistent_sql,
                             {root_key.view(), operation_id.view(), ignore_placement});
}

std::expected<bool, StoreError> unlinked_create_receipt_reconciled(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId* local_object_id,
                                                                   const OperationId* operation_id) {
  const sql::Param object = local_object_id ? sql::blob(local_object_id->view()) : sql::Param(sql::Null{});
  const sql::Param operation = operation_id ? sql::Param(operation_id->view()) : sql::Param(sql::Null{});
  return ask_store_predicate(store, unlinked_create_receipt_reconciled_sql, {root_key.view(), object, operation});
}

std::expected<bool, StoreError> replaced_source_receipt_reconciled(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id) {
  return ask_store_predicate(store, replaced_source_receipt_reconciled_sql, {root_key.view(), operation_id.view()});
}

sql::Result<bool> replaced_source_receipt_reconciled(sql::Connection& conn, const RootKey& root_key,
                                                     const OperationId& operation_id) {
  auto answer = conn.query_i64(replaced_source_receipt_reconciled_sql, {root_key.view(), operation_id.view()});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return *answer != 0;
}

std::expected<bool, StoreError> followup_upload_matches_namespace_echo(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const FollowupUploadFacts& f) {
  return ask_store_predicate(
      store, followup_upload_matches_namespace_echo_sql,
      {root_key.view(), operation_id.view(), f.source_event_id, sql::blob(f.local_object_id.view()), f.sequence,
       f.item_id, f.size, f.namespace_operation_id, sql::blob(f.md5_checksum), sql::blob(f.platform_key.view()),
       f.identity_generation, f.creation_evidence, f.observed_usn, f.modified_100ns, f.base_revision,
       f.namespace_echo_revision, f.mutation_operation_id, f.base_content_version, f.base_fingerprint,
       f.observation_settled, f.settled_planned_operation_id, f.object_replaced});
}

}  // namespace velmora::core
