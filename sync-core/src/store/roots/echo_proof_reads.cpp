#include "store/roots/echo_proof_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace echo_proof_sql {
// echo E, upload U, object O, origin J0 and snapshot S at E's sequence, A the
// upload's latest attempt; "current" is the root's active generation (its
// highest when none is active), "historical" the echo's.
const std::string_view blocked_unlinked_create_upload =
    "SELECT upload.payload,echo.client_mutation_id,snapshot.sequence,snapshot.size,snapshot.modified_100ns,"
    "snapshot.observed_usn,snapshot.checksum FROM mutation_echo_expectations AS echo "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN local_observation_journal AS origin ON origin.root_key=echo.root_key "
    "AND origin.local_object_id=echo.local_object_id AND origin.sequence=echo.sequence "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN operation_attempts AS attempt ON attempt.root_key=upload.root_key "
    "AND attempt.operation_id=upload.operation_id "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=upload.root_key AND latest.operation_id=upload.operation_id) "
    "JOIN root_authority_generations AS historical ON historical.root_key=echo.root_key "
    "AND historical.authority_generation=echo.authority_generation "
    "JOIN root_authority_state AS active ON active.root_key=echo.root_key "
    "JOIN root_authority_generations AS current ON current.root_key=echo.root_key "
    "AND current.authority_generation=COALESCE(active.active_authority_generation,"
    "(SELECT MAX(g.authority_generation) FROM root_authority_generations AS g WHERE g.root_key=echo.root_key)) "
    // The echo: a pending create of this file under the parent, of the snapshot.
    "WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.expected_mutation_kind='file_create' "
    "AND echo.expected_item_kind='file' AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL "
    "AND echo.expected_parent_item_id=?4 AND echo.expected_placement=object.current_placement "
    "AND echo.expected_size=snapshot.size AND lower(echo.expected_fingerprint)=lower(hex(snapshot.checksum)) "
    "AND echo.echo_state='pending' AND echo.response_state='pending' AND echo.scan_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL "
    // The upload: a durable unlinked create of this one observation.
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND json_extract(upload.payload,'$.execution_binding')='durable' "
    "AND json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create')=1 "
    "AND json_array_length(upload.source_event_ids)=1 "
    "AND json_extract(upload.source_event_ids,'$[0]')=origin.event_id "
    "AND json_array_length(upload.affected_identities)=1 "
    "AND json_extract(upload.affected_identities,'$[0]')=echo.expected_parent_item_id "
    "AND upload.expected_revision=0 "
    // The origin observation saw exactly the snapshot's file.
    "AND origin.status='planned' AND origin.planned_operation_id=upload.operation_id "
    "AND origin.kind IN ('created','metadata_modified','content_modified') "
    "AND origin.source IN ('watcher_scan','initial_scan') AND origin.suppression_operation_id IS NULL "
    "AND origin.before_placement IS NULL AND origin.observed_platform_key=snapshot.platform_key "
    "AND origin.observed_generation=snapshot.platform_identity_generation "
    "AND origin.observed_creation_evidence=snapshot.creation_evidence "
    "AND origin.observed_journal_id=snapshot.journal_id AND origin.observed_usn=snapshot.observed_usn "
    "AND origin.observed_size=snapshot.size AND origin.observed_modified_100ns=snapshot.modified_100ns "
    "AND origin.after_placement=echo.expected_placement "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS creation WHERE creation.root_key=object.root_key "
    "AND creation.local_object_id=object.local_object_id AND creation.kind='created' "
    "AND creation.source IN ('watcher_scan','initial_scan') AND creation.sequence<=origin.sequence "
    "AND creation.status='planned' AND creation.planned_operation_id=upload.operation_id "
    "AND creation.suppression_operation_id IS NULL AND creation.before_placement IS NULL "
    "AND creation.after_placement=origin.after_placement AND creation.observed_platform_key=snapshot.platform_key "
    "AND creation.observed_generation=snapshot.platform_identity_generation "
    "AND creation.observed_creation_evidence=snapshot.creation_evidence "
    "AND creation.observed_journal_id=snapshot.journal_id AND creation.observed_usn>0 "
    "AND creation.observed_usn<=snapshot.observed_usn) "
    // The snapshot is of the object's current identity.
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND length(snapshot.checksum)=16 "
    "AND snapshot.observed_usn>0 AND snapshot.platform_key=object.platform_key "
    "AND snapshot.platform_identity_generation=object.platform_identity_generation "
    "AND snapshot.creation_evidence=object.creation_evidence AND snapshot.journal_id=object.journal_id "
    "AND object.observed_usn>=snapshot.observed_usn "
    "AND object.local_change_sequence>echo.sequence AND object.local_change_sequence-echo.sequence<=256 "
    // The root is bound as it was when the echo was made.
    "AND current.account_binding=historical.account_binding "
    "AND current.environment_binding=historical.environment_binding "
    "AND current.root_directory_identity=historical.root_directory_identity "
    "AND current.root_incarnation=historical.root_incarnation AND current.root_tag=historical.root_tag "
    "AND current.provider_version=historical.provider_version "
    "AND EXISTS(SELECT 1 FROM namespace_reservations AS reservation WHERE reservation.root_key=object.root_key "
    "AND reservation.scope_id=?3 AND reservation.parent_identity=?4 AND reservation.collision_key=?5 "
    "AND reservation.selected_name=?6 AND reservation.reservation_owner_kind='local_object' "
    "AND reservation.reservation_local_object_id=object.local_object_id "
    "AND reservation.reservation_owner_id=lower(hex(object.local_object_id))) "
    // Blocked under a lease before storing anything, and its only run.
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation' AND attempt.attempt_number>0 "
    "AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL "
    "AND attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=upload.root_key "
    "AND other.operation_id=upload.operation_id AND (other.checkpoint_revision<>0 "
    "OR (other.attempt_number>0 AND other.attempt_number<>attempt.attempt_number))) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=upload.root_key "
    "AND receipt.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS transfer WHERE transfer.root_key=upload.root_key "
    "AND transfer.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=upload.root_key "
    "AND ack.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS dependency WHERE dependency.root_key=upload.root_key "
    "AND (dependency.operation_id=upload.operation_id OR dependency.depends_on_operation_id=upload.operation_id)) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key "
    "AND proposal.local_object_id=object.local_object_id) "
    "AND (SELECT COUNT(*) FROM mutation_echo_expectations AS any_echo WHERE any_echo.root_key=object.root_key "
    "AND any_echo.local_object_id=object.local_object_id)=1 "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS later_snapshot "
    "WHERE later_snapshot.root_key=object.root_key AND later_snapshot.local_object_id=object.local_object_id "
    "AND later_snapshot.sequence>echo.sequence) "
    // Every entry after the echo is an unplanned watcher save of the same
    // file, USNs not going back, and at least one changed the content.
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key "
    "AND later.local_object_id=object.local_object_id AND later.sequence>echo.sequence "
    "AND later.kind='content_modified') "
    "AND (SELECT COUNT(*) FROM local_observation_journal AS tail WHERE tail.root_key=object.root_key "
    "AND tail.local_object_id=object.local_object_id AND tail.sequence>echo.sequence "
    "AND tail.sequence<=object.local_change_sequence AND tail.source='watcher_scan' "
    "AND tail.kind IN ('content_modified','metadata_modified') AND tail.status='pending' "
    "AND tail.planned_operation_id IS NULL AND tail.suppression_operation_id IS NULL "
    "AND tail.before_placement IS NULL AND tail.after_placement=object.current_placement "
    "AND tail.observed_platform_key=object.platform_key "
    "AND tail.observed_generation=object.platform_identity_generation "
    "AND tail.observed_creation_evidence=object.creation_evidence AND tail.observed_journal_id=object.journal_id "
    "AND tail.observed_usn BETWEEN snapshot.observed_usn AND object.observed_usn "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS previous WHERE previous.root_key=tail.root_key "
    "AND previous.local_object_id=tail.local_object_id AND previous.sequence=tail.sequence-1 "
    "AND previous.observed_usn>tail.observed_usn) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS lister, json_each(lister.source_event_ids) AS listed "
    "WHERE lister.root_key=tail.root_key AND listed.value=tail.event_id))"
    "=object.local_change_sequence-echo.sequence "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS last WHERE last.root_key=object.root_key "
    "AND last.local_object_id=object.local_object_id AND last.sequence=object.local_change_sequence "
    "AND last.event_id=object.last_event_id AND last.durable_order=object.last_order "
    "AND last.observed_size=object.current_size AND last.observed_modified_100ns=object.current_modified_100ns "
    "AND last.observed_usn=object.observed_usn) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS beyond WHERE beyond.root_key=object.root_key "
    "AND beyond.local_object_id=object.local_object_id AND beyond.sequence>object.local_change_sequence)";
}  // namespace echo_proof_sql

namespace {

sql::Result<BlockedUnlinkedCreateUpload> read_blocked_upload(const sql::Row& row) {
  BlockedUnlinkedCreateUpload r;
  return sql::RowColumns(row)(r.upload_payload)(r.client_mutation_id)(r.snapshot_sequence)(r.snapshot_size)(
             r.snapshot_modified_100ns)(r.snapshot_observed_usn)(r.snapshot_checksum)
      .finish(std::move(r));
}

}  // namespace

std::expected<std::optional<BlockedUnlinkedCreateUpload>, StoreError> find_blocked_unlinked_create_upload(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, const BlockedCreateSlot& slot) {
  auto row = sql::optional_row(store.connection().query_single_row(
      echo_proof_sql::blocked_unlinked_create_upload,
      {root_key.view(), local_object_id.bytes(), slot.scope_id, slot.parent_item_id, slot.collision_key,
       slot.selected_name},
      &read_blocked_upload, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
