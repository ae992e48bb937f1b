#pragma once

// The set-based proofs of upload receipts and native echo acknowledgements.
// The open runs them over the whole store; single-operation checks run the
// receipt query with its filters set, so both see one text.

#include "store/db/sql_text.h"

namespace velmora::core {

namespace receipt_certificate_detail {

// ?1 root or NULL, ?2 operation or NULL, over the aliases receipt, task,
// echo. The latest attempt succeeded and the receipt names the echo's
// client mutation id (upper-case hex does not match).
inline constexpr sql::ConstText receipt_base =
    " receipt.client_mutation_id=lower(hex(echo.client_mutation_id))"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=receipt.root_key"
    " AND attempt.operation_id=receipt.operation_id AND attempt.state='succeeded'"
    " AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id))";

// Accepted by the service, its echo still to come.
inline constexpr sql::ConstText acknowledged_awaiting_echo =
    " receipt.state='acknowledged' AND (receipt.semantic_result IS NULL OR receipt.semantic_result='deduplicated')"
    " AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision IS NULL AND receipt.content_version>0"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL AND object.dirty_state='awaiting_remote_echo'";

// The checksum the upload promised: the snapshot's MD5, or the storage
// checksum of an ordered multipart contract; anything else matches nothing.
inline constexpr sql::ConstText expected_upload_checksum =
    " CASE WHEN json_extract(task.payload,'$.payload.UploadContent.checksum_contract') IS NULL"
    " THEN lower(hex(snapshot.checksum))"
    " WHEN json_extract(task.payload,'$.payload.UploadContent.checksum_contract.contract')='ordered_multipart_md5_v1'"
    " AND json_type(task.payload,'$.payload.UploadContent.storage_checksum')='text'"
    " THEN lower(json_extract(task.payload,'$.payload.UploadContent.storage_checksum')) END";

// A file create whose object is still waiting for its echo, or is bound to
// the created item by a placeholder task that succeeded.
inline constexpr sql::ConstText reconciled_create =
    " echo.expected_mutation_kind='file_create'"
    " AND (receipt.semantic_result IS NULL OR receipt.semantic_result='deduplicated')"
    " AND receipt.authoritative_echo_revision>=0"
    " AND json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create')=1"
    " AND (object.dirty_state='awaiting_remote_echo' OR (object.dirty_state IN ('clean','dirty')"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS bind JOIN operation_attempts AS bound"
    " ON bound.root_key=bind.root_key AND bound.operation_id=bind.operation_id"
    " AND bound.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=bind.root_key AND latest.operation_id=bind.operation_id)"
    " WHERE bind.root_key=receipt.root_key AND bind.intent='create_placeholder'"
    " AND json_extract(bind.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id')"
    "=receipt.operation_id"
    " AND json_extract(bind.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode')"
    "='BindExistingResident'"
    " AND bound.state='succeeded' AND bound.failure_category IS NULL AND bound.finished_unix_ms IS NOT NULL)))";

// A file update whose item now holds exactly what the echo reported, with
// the object's base on it.
inline constexpr sql::ConstText reconciled_update =
    " echo.expected_mutation_kind='file_update' AND receipt.semantic_result IS NULL"
    " AND receipt.authoritative_echo_revision>0"
    " AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND echo.expected_item_id IS NOT NULL AND echo.expected_parent_item_id IS NOT NULL"
    " AND echo.expected_revision IS NOT NULL AND receipt.authoritative_echo_revision>echo.expected_revision"
    " AND object.dirty_state IN ('clean','dirty') AND object.linked_item_id=echo.expected_item_id"
    " AND object.base_remote_revision=receipt.authoritative_echo_revision"
    " AND object.base_content_version=receipt.content_version"
    " AND lower(object.base_fingerprint)=lower(echo.expected_fingerprint)"
    " AND object.base_content_size=echo.expected_size"
    " AND EXISTS(SELECT 1 FROM item_runtime_states AS state JOIN sync_tree_items AS tree"
    " ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " WHERE state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " AND state.content_bound_revision=object.base_remote_revision"
    " AND state.content_version=object.base_content_version"
    " AND lower(state.content_fingerprint)=lower(object.base_fingerprint)"
    " AND tree.revision=object.base_remote_revision AND tree.size=object.base_content_size"
    " AND lower(tree.content_hash)=lower(object.base_fingerprint) AND tree.tombstone=0)";

// The receipt's echo is one the allowance below lists.
inline constexpr sql::ConstText exact_unplanned_namespace =
    " EXISTS(SELECT 1 FROM exact_unplanned_create_namespace AS exact WHERE exact.root_key=echo.root_key"
    " AND exact.operation_id=echo.operation_id)";

// Echoed and reconciled, with the object where the echo left it and the
// snapshot that was uploaded. ?4 accepts another placement; an echo the
// exact unplanned rename allowance lists is accepted at its new placement
// and sequence.
inline constexpr sql::ConstText reconciled =
    " receipt.state='reconciled' AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='echoed'"
    " AND task.executor_family='transfer' AND object.linked_item_id IS NOT NULL"
    " AND (object.current_placement=echo.expected_placement OR ?4=1 OR" + exact_unplanned_namespace + ")"
    " AND ((object.local_change_sequence=echo.sequence AND object.current_size=echo.expected_size) OR" +
    exact_unplanned_namespace + ")"
    " AND EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " AND snapshot.size=echo.expected_size AND" +
    expected_upload_checksum + "=lower(echo.expected_fingerprint))"
    " AND ((" + reconciled_create + ") OR (" + reconciled_update + "))";

// With ?3=1, the created or updated files that the user then renamed or
// moved exactly once, outside the sync: the only journal entry after the
// echo is that pending watcher rename from the echo's placement to the
// object's, with the object's identity and the uploaded size, planned,
// suppressed and claimed by nothing; the item's link, runtime state and
// tree row still hold the upload's content, and the root's registration is
// the one the echo was made under.
inline constexpr sql::ConstText exact_unplanned_create_namespace_cte =
    "WITH exact_unplanned_create_namespace(root_key,operation_id) AS ("
    "SELECT echo.root_key,echo.operation_id FROM mutation_echo_expectations AS echo"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN local_observation_journal AS move ON move.root_key=object.root_key"
    " AND move.local_object_id=object.local_object_id AND move.sequence=echo.sequence+1"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " AND state.scope_id=link.scope_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " AND tree.scope_id=state.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=authority.root_key"
    " AND active.authority_generation=authority.active_authority_generation"
    " JOIN root_authority_generations AS made ON made.root_key=echo.root_key"
    " AND made.authority_generation=echo.authority_generation"
    " WHERE ?3=1 AND (?1 IS NULL OR echo.root_key=?1) AND (?2 IS NULL OR echo.operation_id=?2)"
    " AND echo.expected_mutation_kind IN ('file_create','file_update')"
    " AND object.local_change_sequence=echo.sequence+1 AND object.last_event_id=move.event_id"
    " AND object.current_size=echo.expected_size"
    " AND move.source='watcher_scan' AND move.kind IN ('renamed','moved') AND move.status='pending'"
    " AND move.before_placement=echo.expected_placement AND move.after_placement=object.current_placement"
    " AND move.observed_platform_key=object.platform_key"
    " AND move.observed_generation=object.platform_identity_generation"
    " AND move.observed_creation_evidence=object.creation_evidence"
    " AND move.observed_journal_id IS object.journal_id AND move.observed_size=echo.expected_size"
    " AND move.planned_operation_id IS NULL AND move.suppression_operation_id IS NULL"
    " AND move.suppression_key IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS claim, json_each(claim.source_event_ids) AS source"
    " WHERE claim.root_key=move.root_key AND source.value=move.event_id)"
    " AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.size=echo.expected_size"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND state.remote_lifecycle='active' AND state.base_content_version=receipt.content_version"
    " AND (state.content_version IS NULL OR state.content_version=receipt.content_version)"
    " AND tree.kind='file' AND tree.tombstone=0 AND tree.size=snapshot.size"
    " AND lower(tree.content_hash)=lower(echo.expected_fingerprint)"
    " AND made.root_tag=active.root_tag) ";

}  // namespace receipt_certificate_detail

// Rows (root_key, operation_id, expected_mutation_kind) of the upload
// receipts the set-based proof does not certify. ?1 root or NULL, ?2
// operation or NULL, ?3 an exact unplanned rename after the upload allowed
// (0/1), ?4 any placement (0/1).
// Longer chains (a window of later local changes, a replaced update, a chain
// of later updates) are left to the per-row provers.
inline constexpr auto upload_receipt_certificate_text =
    receipt_certificate_detail::exact_unplanned_create_namespace_cte +
    "SELECT receipt.root_key, receipt.operation_id, echo.expected_mutation_kind"
    " FROM mutation_receipts AS receipt"
    " JOIN operation_tasks AS task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id"
    " AND task.intent='upload_content'"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=receipt.root_key"
    " AND echo.operation_id=receipt.operation_id"
    " WHERE (?1 IS NULL OR receipt.root_key=?1) AND (?2 IS NULL OR receipt.operation_id=?2) AND ?3 IN (0,1)"
    " AND NOT COALESCE((SELECT 1 FROM local_objects AS object WHERE object.root_key=echo.root_key"
    " AND object.local_object_id=echo.local_object_id AND" + receipt_certificate_detail::receipt_base +
    " AND ((" + receipt_certificate_detail::acknowledged_awaiting_echo + ") OR (" +
    receipt_certificate_detail::reconciled + "))), 0)"
    " ORDER BY receipt.root_key, receipt.operation_id";

// True when the acknowledgement of ?1/?2 is not certified. ?3 a later
// follow-up is proven (0/1), ?4 the source identity is confirmed (0/1).
inline constexpr auto native_echo_ack_certificate_text =
    "SELECT NOT COALESCE((SELECT echo.expected_mutation_kind IN ('rename','move','file_update')"
    " AND (echo.response_state='responded' OR ?4=1) AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision IS NOT NULL"
    " AND (echo.expected_mutation_kind<>'file_update' OR ?3=1"
    " OR EXISTS(SELECT 1 FROM mutation_receipts AS receipt"
    " JOIN operation_tasks AS task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " WHERE receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " AND receipt.state='reconciled' AND task.intent='upload_content' AND task.executor_family='transfer'"
    " AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0 AND" +
    receipt_certificate_detail::receipt_base +
    " AND object.lifecycle='present' AND object.kind='file' AND object.linked_item_id=echo.expected_item_id"
    " AND object.current_placement=echo.expected_placement AND object.dirty_state='clean'"
    " AND object.current_size=echo.expected_size"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.last_validated_usn IS NOT NULL AND object.observed_usn IS NOT NULL"
    " AND link.last_validated_usn<=object.observed_usn))"
    " FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2), 0)";

}  // namespace velmora::core
