#include "store/echo/local_plan_progress.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/echo/content_update_tree_rows.h"
#include "store/echo/echo_bind_followups.h"
#include "store/echo/echo_followup_decision.h"
#include "store/echo/settled_update_chain.h"
#include "store/echo/superseded_upload_chain.h"
#include "store/local_objects/plan_certificate_sources.h"
#include "store/observations/plan_echo_completion.h"
#include "store/observations/replacement_echo_followups.h"
#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 object, ?3 sequence, ?4 item, ?5 base revision.
constexpr std::string_view own_update_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a"
    " WHERE a.root_key=echo.root_key AND a.operation_id=echo.operation_id)"
    " JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.sequence=?3 AND echo.expected_item_id=?4"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_revision=?5 AND echo.echo_state='echoed'"
    " AND echo.response_state='responded' AND echo.authoritative_echo_revision=receipt.authoritative_echo_revision"
    " AND receipt.state='reconciled' AND receipt.semantic_result IS NULL AND receipt.remote_item_id IS NULL"
    " AND receipt.remote_revision IS NULL AND receipt.content_version>0"
    " AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL"
    " AND task.intent='upload_content' AND task.executor_family='transfer' AND json_valid(task.payload)"
    " AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND object.linked_item_id=?4 AND object.lifecycle='present' AND object.dirty_state IN ('clean','dirty')"
    " AND object.local_change_sequence>=echo.sequence AND entry.kind='content_modified'"
    " AND entry.observed_platform_key=object.platform_key"
    " AND entry.observed_generation=object.platform_identity_generation"
    " AND entry.observed_creation_evidence=object.creation_evidence AND entry.observed_usn>0"
    " AND entry.observed_size=echo.expected_size)";

// The object's update was carried to a replacing file by a bind that is
// still open, or completed behind a clean terminal replacement of the
// object one sequence after the echo. Parameters as above.
constexpr std::string_view bound_update_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key"
    " AND echo.operation_id=bind.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " WHERE bind.root_key=?1 AND bind.item_id=?4 AND bind.new_local_object_id=?2"
    " AND (bind.state IN ('pending','blocked') OR (bind.state='completed' AND bind.completed_usn>0 AND EXISTS("
    "SELECT 1 FROM local_replacement_lanes AS lane"
    " JOIN local_terminal_absences AS absence ON absence.root_key=lane.root_key"
    " AND absence.scan_id=lane.terminal_scan_id AND absence.local_object_id=lane.old_local_object_id"
    " JOIN local_objects AS old ON old.root_key=lane.root_key AND old.local_object_id=lane.old_local_object_id"
    " WHERE lane.root_key=bind.root_key AND lane.old_local_object_id=?2 AND lane.terminal_scan_id IS NOT NULL"
    " AND absence.preterminal_clean=1 AND absence.deletion_sequence=old.local_change_sequence"
    " AND absence.deletion_sequence=?3+1 AND old.lifecycle='replaced' AND old.dirty_state='delete_pending')))"
    " AND echo.local_object_id=?2 AND echo.sequence=?3 AND echo.expected_item_id=?4"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_revision=?5 AND echo.echo_state='echoed'"
    " AND echo.response_state='responded' AND echo.authoritative_echo_revision=bind.echo_revision"
    " AND echo.authority_generation=bind.authority_generation"
    " AND receipt.state='reconciled' AND receipt.content_version>0)";

// ?1 root, ?2 object, ?3 sequence, ?4 item, ?5 the plan's operation.
constexpr std::string_view later_update_sql =
    "SELECT echo.operation_id FROM mutation_echo_expectations AS echo"
    " WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.sequence=?3 AND echo.expected_item_id=?4"
    " AND echo.expected_mutation_kind='file_update' AND EXISTS(SELECT 1 FROM operation_dependencies AS d"
    " WHERE d.root_key=echo.root_key AND d.operation_id=echo.operation_id AND d.depends_on_operation_id=?5)"
    " ORDER BY echo.expected_revision DESC, echo.operation_id LIMIT 1";

constexpr std::string_view echoed_beyond_sql =
    "SELECT echo_state='echoed' AND COALESCE(authoritative_echo_revision>expected_revision,0)"
    " FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";

// The scan's settled content change of the plan's entry, uploaded by a
// follow-up that waits on the plan. ?1 root, ?2 plan operation, ?3 object,
// ?4 sequence, ?5 item.
constexpr std::string_view followup_upload_sql =
    "SELECT upload.operation_id, echo.expected_revision FROM local_observation_journal AS entry"
    " JOIN operation_tasks AS upload ON upload.root_key=entry.root_key AND upload.intent='upload_content'"
    " AND upload.executor_family='transfer' AND json_valid(upload.source_event_ids)"
    " AND json_array_length(upload.source_event_ids)=1 AND json_extract(upload.source_event_ids,'$[0]')=entry.event_id"
    " JOIN operation_dependencies AS d ON d.root_key=upload.root_key AND d.operation_id=upload.operation_id"
    " AND d.depends_on_operation_id=?2"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=upload.root_key"
    " AND echo.operation_id=upload.operation_id AND echo.local_object_id=?3 AND echo.sequence=?4"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file' AND echo.expected_item_id=?5"
    " WHERE entry.root_key=?1 AND entry.planned_operation_id=?2 AND entry.local_object_id=?3 AND entry.sequence=?4"
    " AND entry.source IN ('watcher_scan','initial_scan') AND entry.kind='content_modified'"
    " AND entry.status='settled' ORDER BY upload.operation_id LIMIT 1";

// Rename or move echoes of the replaced predecessor that held the plan's
// base, the plan's entry being the new object's first one after it.
// ?1 root, ?2 object, ?3 plan operation, ?4 sequence, ?5..?7 the base.
constexpr std::string_view namespace_predecessor_sql =
    "SELECT echo.operation_id FROM local_replacement_lanes AS lane"
    " JOIN local_objects AS old ON old.root_key=lane.root_key AND old.local_object_id=lane.old_local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=lane.root_key"
    " AND entry.local_object_id=lane.new_local_object_id AND entry.sequence=old.local_change_sequence+1"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=lane.root_key"
    " AND echo.local_object_id=old.local_object_id AND echo.sequence=old.local_change_sequence"
    " WHERE lane.root_key=?1 AND lane.new_local_object_id=?2 AND old.base_remote_revision=?5"
    " AND old.base_content_version=?6 AND old.base_fingerprint=?7 AND entry.planned_operation_id=?3"
    " AND entry.sequence=?4 AND echo.expected_mutation_kind IN ('rename','move')"
    " ORDER BY echo.operation_id LIMIT 2";

// The plan's own upload never stored anything and a newer upload of the
// item, fully settled, carried the object to where it stands now; nothing
// of the object after that upload is open. ?1 root, ?2 the plan's
// operation, ?3 object, ?4 item, ?5 sequence, ?6 base revision.
constexpr std::string_view superseded_update_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=?4"
    " AND state.scope_id=object.linked_scope_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=?4"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=?4"
    " AND tree.scope_id=object.linked_scope_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id AND entry.sequence=?5"
    " JOIN operation_tasks AS old_task ON old_task.root_key=object.root_key AND old_task.intent='upload_content'"
    " AND old_task.executor_family='transfer' AND json_valid(old_task.source_event_ids)"
    " AND json_array_length(old_task.source_event_ids)=1"
    " AND json_extract(old_task.source_event_ids,'$[0]')=entry.event_id"
    " JOIN operation_dependencies AS old_dependency ON old_dependency.root_key=old_task.root_key"
    " AND old_dependency.operation_id=old_task.operation_id AND old_dependency.depends_on_operation_id=?2"
    " JOIN mutation_echo_expectations AS old ON old.root_key=old_task.root_key AND old.operation_id=old_task.operation_id"
    " JOIN operation_attempts AS old_attempt ON old_attempt.root_key=old.root_key"
    " AND old_attempt.operation_id=old.operation_id AND old_attempt.attempt_number=(SELECT MAX(a.attempt_number)"
    " FROM operation_attempts AS a WHERE a.root_key=old.root_key AND a.operation_id=old.operation_id)"
    " JOIN mutation_echo_expectations AS newer ON newer.root_key=object.root_key AND newer.expected_item_id=?4"
    " JOIN native_echo_acknowledgements AS ack ON ack.root_key=newer.root_key AND ack.operation_id=newer.operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=newer.root_key AND receipt.operation_id=newer.operation_id"
    " JOIN operation_tasks AS new_task ON new_task.root_key=newer.root_key AND new_task.operation_id=newer.operation_id"
    " JOIN operation_attempts AS new_attempt ON new_attempt.root_key=newer.root_key"
    " AND new_attempt.operation_id=newer.operation_id AND new_attempt.attempt_number=(SELECT MAX(a.attempt_number)"
    " FROM operation_attempts AS a WHERE a.root_key=newer.root_key AND a.operation_id=newer.operation_id)"
    " WHERE object.root_key=?1 AND object.local_object_id=?3 AND object.lifecycle='present'"
    " AND object.dirty_state='clean' AND object.linked_item_id=?4 AND object.local_change_sequence>=?5"
    " AND object.observed_usn>0 AND object.base_remote_revision=state.applied_revision"
    " AND object.base_remote_revision=state.base_revision AND object.base_content_version=state.base_content_version"
    " AND lower(object.base_fingerprint)=lower(state.base_content_fingerprint)"
    " AND object.current_size=object.base_content_size"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation AND link.last_validated_usn>0"
    " AND link.last_validated_usn<=object.observed_usn"
    " AND tree.tombstone=0 AND tree.revision=object.base_remote_revision AND tree.size=object.base_content_size"
    " AND lower(tree.content_hash)=lower(object.base_fingerprint)"
    " AND entry.status='planned' AND entry.planned_operation_id=?2 AND entry.kind='content_modified'"
    " AND old.expected_mutation_kind='file_update' AND old.expected_item_kind='file' AND old.expected_item_id=?4"
    " AND old.sequence=?5 AND old.expected_revision=?6 AND old.response_state='pending' AND old.echo_state='pending'"
    " AND old.authoritative_echo_revision IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=old.root_key"
    " AND r.operation_id=old.operation_id)"
    " AND ((old_attempt.state='cancelled' AND old_attempt.failure_category='local_mutation_superseded')"
    " OR (old_attempt.state='waiting_retry' AND old_attempt.failure_category='interrupted')"
    " OR (old_attempt.state='blocked' AND old_attempt.failure_category='reconcile_mutation'"
    " AND EXISTS(SELECT 1 FROM transfer_checkpoints AS t WHERE t.root_key=old.root_key"
    " AND t.operation_id=old.operation_id)))"
    " AND newer.expected_mutation_kind='file_update' AND newer.expected_item_kind='file' AND newer.sequence>?5"
    " AND newer.expected_revision>=?6 AND newer.authoritative_echo_revision=object.base_remote_revision"
    " AND newer.response_state='responded' AND newer.scan_state='pending' AND newer.echo_state='echoed'"
    " AND newer.authority_generation>0 AND newer.authority_generation=old.authority_generation"
    " AND newer.expected_parent_item_id IS old.expected_parent_item_id"
    " AND newer.expected_placement IS old.expected_placement"
    " AND receipt.state='reconciled' AND receipt.client_mutation_id=lower(hex(newer.client_mutation_id))"
    " AND receipt.semantic_result IS NULL AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision=newer.authoritative_echo_revision"
    " AND receipt.content_version=object.base_content_version AND receipt.content_version>0"
    " AND new_task.intent='upload_content' AND new_task.executor_family='transfer' AND json_valid(new_task.payload)"
    " AND COALESCE(json_extract(new_task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND new_attempt.state='succeeded' AND new_attempt.failure_category IS NULL"
    " AND new_attempt.finished_unix_ms IS NOT NULL AND tree.parent_item_id IS newer.expected_parent_item_id"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key"
    " AND later.local_object_id=object.local_object_id AND later.sequence>newer.sequence"
    " AND later.status NOT IN ('settled','suppressed')))";

// The content follow-ups of a completed rename or move that this plan (the
// prior namespace plan) led to: watcher-seen saves uploaded on the renamed
// file, each naming the namespace source and target it follows, plus the
// acknowledged updates that stood at those sources' base. ?1 root, ?2 the
// plan's operation, ?3 object, ?4 item, ?5 base revision.
constexpr std::string_view exact_followups_sql =
    "WITH followups(operation_id, source_base_revision) AS (SELECT up.operation_id,"
    " json_extract(src.payload,'$.payload.LocalMutationPlanV1.base.revision') FROM operation_tasks AS up"
    " JOIN mutation_echo_expectations AS ue ON ue.root_key=up.root_key AND ue.operation_id=up.operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=ue.root_key"
    " AND entry.local_object_id=ue.local_object_id AND entry.sequence=ue.sequence"
    " JOIN local_objects AS object ON object.root_key=ue.root_key AND object.local_object_id=ue.local_object_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=ue.root_key"
    " AND snapshot.local_object_id=ue.local_object_id AND snapshot.sequence=ue.sequence"
    " JOIN mutation_echo_handoffs AS h ON h.root_key=up.root_key AND h.source_operation_id="
    "json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.namespace_source_operation_id')"
    " AND h.mutation_operation_id="
    "json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.namespace_target_operation_id')"
    " JOIN operation_tasks AS src ON src.root_key=h.root_key AND src.operation_id=h.source_operation_id"
    " JOIN mutation_echo_expectations AS ne ON ne.root_key=h.root_key AND ne.operation_id=h.source_operation_id"
    " JOIN native_echo_acknowledgements AS ne_ack ON ne_ack.root_key=ne.root_key AND ne_ack.operation_id=ne.operation_id"
    " JOIN operation_tasks AS target ON target.root_key=h.root_key AND target.operation_id=h.mutation_operation_id"
    " JOIN operation_attempts AS target_attempt ON target_attempt.root_key=target.root_key"
    " AND target_attempt.operation_id=target.operation_id AND target_attempt.attempt_number=(SELECT"
    " MAX(a.attempt_number) FROM operation_attempts AS a WHERE a.root_key=target.root_key"
    " AND a.operation_id=target.operation_id)"
    " JOIN mutation_echo_expectations AS pe ON pe.root_key=up.root_key AND pe.operation_id=?2"
    " JOIN native_echo_acknowledgements AS pe_ack ON pe_ack.root_key=pe.root_key AND pe_ack.operation_id=pe.operation_id"
    " JOIN mutation_echo_handoffs AS ph ON ph.root_key=pe.root_key AND ph.source_operation_id=pe.operation_id"
    " JOIN operation_tasks AS prior ON prior.root_key=pe.root_key AND prior.operation_id=pe.operation_id"
    " JOIN operation_attempts AS ph_attempt ON ph_attempt.root_key=ph.root_key"
    " AND ph_attempt.operation_id=ph.mutation_operation_id AND ph_attempt.attempt_number=(SELECT"
    " MAX(a.attempt_number) FROM operation_attempts AS a WHERE a.root_key=ph.root_key"
    " AND a.operation_id=ph.mutation_operation_id)"
    " WHERE up.root_key=?1 AND up.intent='upload_content' AND up.executor_family='transfer'"
    " AND json_valid(up.payload) AND json_valid(up.source_event_ids) AND json_valid(src.payload)"
    " AND json_valid(target.payload) AND json_valid(prior.payload)"
    " AND json_type(up.payload,'$.payload.UploadContent.namespace_content_followup')='object'"
    " AND json_array_length(up.source_event_ids)=1 AND json_extract(up.source_event_ids,'$[0]')=entry.event_id"
    " AND ue.expected_mutation_kind='file_update' AND ue.expected_item_kind='file' AND ue.expected_item_id=?4"
    " AND ue.local_object_id=?3 AND ue.response_state='responded' AND ue.echo_state='echoed'"
    " AND ue.expected_revision=ne.authoritative_echo_revision"
    " AND snapshot.snapshot_state='stable' AND snapshot.size=ue.expected_size"
    " AND lower(hex(snapshot.checksum))=lower(ue.expected_fingerprint) AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.creation_evidence=object.creation_evidence AND snapshot.observed_usn IS entry.observed_usn"
    " AND entry.kind='content_modified' AND entry.status='settled' AND entry.source='watcher_scan'"
    " AND entry.planned_operation_id IS NULL AND object.kind='file' AND object.lifecycle IN ('present','replaced')"
    " AND json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.echoed_revision')"
    "=ne.authoritative_echo_revision"
    " AND json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.base_revision')"
    "=json_extract(src.payload,'$.payload.LocalMutationPlanV1.base.revision')"
    " AND json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.base_content_version')"
    "=json_extract(src.payload,'$.payload.LocalMutationPlanV1.base.content_version')"
    " AND json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.base_fingerprint')"
    "=json_extract(src.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')"
    " AND json_extract(up.payload,'$.payload.UploadContent.namespace_content_followup.base_size')>=0"
    " AND src.intent='reconcile_local_observation' AND src.executor_family='metadata'"
    " AND json_extract(src.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=ne.sequence"
    " AND json_extract(src.payload,'$.payload.LocalMutationPlanV1.base.revision')=?5"
    " AND ne.expected_mutation_kind IN ('rename','move') AND ne.expected_item_id=?4"
    " AND ne.response_state='responded' AND ne.echo_state='echoed'"
    " AND ne.authoritative_echo_revision>ne.expected_revision AND ne.authority_generation>0"
    " AND ne.authority_generation=h.authority_generation AND ne_ack.ack_state='acknowledged' AND ne_ack.ack_usn>0"
    " AND json_extract(target.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=h.source_operation_id"
    " AND target.expected_revision=ne.expected_revision AND target_attempt.state='succeeded'"
    " AND target_attempt.failure_category IS NULL"
    " AND pe.expected_mutation_kind IN ('rename','move') AND pe.expected_item_kind='file' AND pe.local_object_id=?3"
    " AND pe.expected_item_id=?4 AND pe.response_state='responded' AND pe.echo_state='echoed'"
    " AND pe.authoritative_echo_revision>pe.expected_revision AND pe_ack.ack_state='acknowledged'"
    " AND pe_ack.ack_usn>0 AND ph.authority_generation=h.authority_generation AND ph_attempt.state='succeeded'"
    " AND json_extract(prior.payload,'$.payload.LocalMutationPlanV1.base')"
    " IS json_extract(src.payload,'$.payload.LocalMutationPlanV1.base')"
    " AND (pe.operation_id=ne.operation_id OR (pe.sequence<ne.sequence"
    " AND pe.authoritative_echo_revision<ne.authoritative_echo_revision)))"
    " SELECT operation_id FROM followups UNION SELECT echo.operation_id FROM mutation_echo_expectations AS echo"
    " JOIN native_echo_acknowledgements AS ack ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id"
    " WHERE echo.root_key=?1 AND echo.local_object_id=?3 AND echo.expected_item_id=?4"
    " AND echo.expected_mutation_kind='file_update' AND echo.response_state='responded'"
    " AND echo.echo_state='echoed' AND ack.ack_state='acknowledged' AND ack.ack_usn>0"
    " AND echo.authoritative_echo_revision IN (SELECT source_base_revision FROM followups)"
    " ORDER BY 1";

// The update is acknowledged and everything it touched holds exactly its
// result: receipt, object, link, runtime state and tree item. ?1 root,
// ?2 the update.
constexpr std::string_view acknowledged_update_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN native_echo_acknowledgements AS ack ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a"
    " WHERE a.root_key=echo.root_key AND a.operation_id=echo.operation_id)"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN platform_item_links AS link ON link.root_key=echo.root_key AND link.item_id=echo.expected_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=echo.expected_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id"
    " AND tree.scope_id=state.scope_id"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'"
    " AND echo.expected_item_kind='file' AND echo.expected_item_id IS NOT NULL AND echo.response_state='responded'"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>echo.expected_revision"
    " AND ack.ack_state='acknowledged' AND ack.ack_usn>0"
    " AND receipt.state='reconciled' AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id))"
    " AND receipt.semantic_result IS NULL AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision AND receipt.content_version>0"
    " AND task.intent='upload_content' AND task.executor_family='transfer' AND json_valid(task.payload)"
    " AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL"
    " AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='clean'"
    " AND object.linked_item_id=echo.expected_item_id AND object.base_remote_revision=echo.authoritative_echo_revision"
    " AND object.base_content_version=receipt.content_version AND object.base_content_size=echo.expected_size"
    " AND lower(object.base_fingerprint)=lower(echo.expected_fingerprint) AND object.current_size=echo.expected_size"
    " AND object.current_placement=echo.expected_placement AND object.observed_usn>0"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation AND link.last_validated_usn>0"
    " AND link.last_validated_usn<=object.observed_usn"
    " AND state.local_mutation_state='clean' AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND state.applied_revision=echo.authoritative_echo_revision AND state.base_revision=echo.authoritative_echo_revision"
    " AND state.base_content_version=receipt.content_version"
    " AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint)"
    " AND tree.tombstone=0 AND tree.kind='file' AND tree.revision=echo.authoritative_echo_revision"
    " AND tree.parent_item_id IS echo.expected_parent_item_id AND tree.size=echo.expected_size"
    " AND lower(tree.content_hash)=lower(echo.expected_fingerprint))";

std::unexpected<StoreError> progress_db_failure(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::migration, e));
}

// A value beyond the store's integers matches nothing.
std::optional<std::int64_t> bound_or_null(std::uint64_t v) {
  if (!sql::fits_integer(v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

class Progress {
 public:
  Progress(StateStore& store, const ProgressSubject& s) : store_(store), s_(s) {}

  std::expected<PlanProgress, StoreError> run() {
    const bool content_update = s_.plan.base && s_.linked_item;
    if (content_update) {
      if (auto r = own_update(); !r) return std::unexpected(std::move(r.error()));
      if (!p_.update_settled && !p_.later_update) {
        if (auto r = followup_upload(); !r) return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = namespace_predecessor(); !r) return std::unexpected(std::move(r.error()));
    auto bound = check_echo_bind_obligations(store_, s_.root_key, s_.operation_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    p_.bound = *bound;
    if (content_update) {
      auto superseded = ask(superseded_update_settled_sql,
                            {s_.root_key.view(), s_.operation_id.view(), s_.object_id, *s_.linked_item, s_.sequence,
                             bound_or_null(s_.plan.base->revision)});
      if (!superseded) return std::unexpected(std::move(superseded.error()));
      p_.superseded_update_settled = *superseded;
      auto exact = exact_followup_settled();
      if (!exact) return std::unexpected(std::move(exact.error()));
      p_.exact_followup_settled = *exact;
    }
    return p_;
  }

 private:
  std::expected<bool, StoreError> ask(std::string_view statement, sql::Params params) {
    auto found = store_.connection().query_i64(statement, params, sql::Caching::uncached);
    if (!found) return progress_db_failure(found.error());
    return *found != 0;
  }

  // A statement over the plan's object, sequence, item and base revision.
  std::expected<bool, StoreError> ask_on_base(std::string_view statement) {
    return ask(statement,
               {s_.root_key.view(), s_.object_id, s_.sequence, *s_.linked_item, bound_or_null(s_.plan.base->revision)});
  }

  std::expected<void, StoreError> own_update() {
    auto own = ask_on_base(own_update_settled_sql);
    if (!own) return std::unexpected(std::move(own.error()));
    p_.update_settled = *own;
    if (!p_.update_settled) {
      auto bound = ask_on_base(bound_update_settled_sql);
      if (!bound) return std::unexpected(std::move(bound.error()));
      p_.update_settled = *bound;
    }
    if (p_.update_settled) return {};
    auto later = store_.connection().query_rows(
        later_update_sql, {s_.root_key.view(), s_.object_id, s_.sequence, *s_.linked_item, s_.operation_id.view()},
        [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    if (!later) return progress_db_failure(later.error());
    if (later->empty()) return {};
    p_.later_update = true;
    return later_update(later->front());
  }

  std::expected<void, StoreError> later_update(const std::string& later_id) {
    auto later = OperationId::from(later_id);
    if (!later) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
    auto certified = content_update_echo_certified(store_, s_.root_key, *later);
    if (!certified) return std::unexpected(std::move(certified.error()));
    if (*certified) {
      auto beyond = store_.connection().query_i64(echoed_beyond_sql, {s_.root_key.view(), later->view()},
                                                  sql::Caching::uncached);
      if (!beyond) return progress_db_failure(beyond.error());
      p_.later_beyond = *beyond != 0;
    }
    // Only their failures count here: a later update whose own proofs
    // cannot be read keeps the store closed.
    auto pending = echo_followup_pending(store_, s_.root_key, *later);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (!*pending) {
      auto chain = resolve_superseded_upload_chain(store_, s_.root_key, later->view());
      if (!chain) return std::unexpected(std::move(chain.error()));
      if (!*chain) {
        auto endpoint = resolve_superseded_bind_endpoint(store_.connection(), s_.root_key, *later);
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
      }
    }
    auto settled = settled_echo_operations_for_object(store_, s_.root_key, s_.plan.local_object_id);
    if (!settled) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
    if (std::ranges::find(*settled, later_id) != settled->end()) {
      p_.later_update_done = true;
      return {};
    }
    auto completed = check_echo_response_completion(store_, s_.root_key, *later);
    if (!completed) return std::unexpected(std::move(completed.error()));
    p_.later_update_done = *completed || *certified;
    return {};
  }

  std::expected<void, StoreError> followup_upload() {
    if (!sql::fits_integer(s_.plan.terminal_sequence) || !sql::fits_integer(s_.plan.base->revision)) {
      return std::unexpected(invalid_stored_data_at_load("plan value beyond the store's integers"));
    }
    struct Upload {
      std::string operation_id;
      std::optional<std::int64_t> expected_revision;
    };
    auto rows = store_.connection().query_rows(
        followup_upload_sql, {s_.root_key.view(), s_.operation_id.view(), s_.object_id, s_.sequence, *s_.linked_item},
        [](const sql::Row& r) -> sql::Result<Upload> {
          Upload u;
          return sql::RowColumns(r)(u.operation_id)(u.expected_revision).finish(std::move(u));
        },
        sql::Caching::uncached);
    if (!rows) return progress_db_failure(rows.error());
    if (rows->empty()) return {};
    auto upload = OperationId::from(rows->front().operation_id);
    if (!upload) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
    if (rows->front().expected_revision != static_cast<std::int64_t>(s_.plan.base->revision)) {
      auto source = load_namespace_certificate_source(store_, s_.root_key, *upload);
      if (!source) return std::unexpected(std::move(source.error()));
      if (*source == 0) return {};
    }
    auto bound = check_echo_bind_obligations(store_, s_.root_key, *upload);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) {
      auto followed = file_update_followup_uploads(store_, s_.root_key, *upload);
      if (!followed) return std::unexpected(std::move(followed.error()));
    }
    p_.followup_certified = true;
    return {};
  }

  // The first listed follow-up whose settled chain, acknowledged result or
  // recorded follow-up proves it.
  std::expected<bool, StoreError> exact_followup_settled() {
    auto listed = store_.connection().query_rows(
        exact_followups_sql,
        {s_.root_key.view(), s_.operation_id.view(), s_.object_id, *s_.linked_item, bound_or_null(s_.plan.base->revision)},
        [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    if (!listed) return progress_db_failure(listed.error());
    for (const std::string& id : *listed) {
      auto followup = OperationId::from(id);
      if (!followup) return false;
      auto chain = settled_update_chain_proven(store_, s_.root_key, *followup);
      if (!chain || *chain) return chain;
      auto acknowledged = ask(acknowledged_update_sql, {s_.root_key.view(), followup->view()});
      if (!acknowledged || *acknowledged) return acknowledged;
      auto pending = echo_followup_pending(store_, s_.root_key, *followup);
      if (!pending || *pending) return pending;
    }
    return false;
  }

  std::expected<void, StoreError> namespace_predecessor() {
    if (p_.update_settled || p_.later_update) {
      p_.namespace_predecessor = true;
      return {};
    }
    p_.namespace_predecessor = p_.followup_certified;
    if (s_.plan.draft_intent != LocalMutationKind::update_content || !s_.plan.base) return {};
    const LocalMutationBaseV1& base = *s_.plan.base;
    auto rows = store_.connection().query_rows(
        namespace_predecessor_sql,
        {s_.root_key.view(), s_.object_id, s_.operation_id.view(), s_.sequence, bound_or_null(base.revision),
         bound_or_null(base.content_version), base.fingerprint},
        [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    if (!rows) return progress_db_failure(rows.error());
    if (rows->size() != 1) return {};
    auto echo = OperationId::from(rows->front());
    if (!echo) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
    auto replaced = find_namespace_echo_replacement(store_, s_.root_key, *echo);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    p_.namespace_predecessor = *replaced || p_.followup_certified;
    return {};
  }

  StateStore& store_;
  const ProgressSubject& s_;
  PlanProgress p_;
};

}  // namespace

std::expected<PlanProgress, StoreError> local_plan_progress(StateStore& store, const ProgressSubject& subject) {
  return Progress(store, subject).run();
}

}  // namespace velmora::core
