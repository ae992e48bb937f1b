#include "store/operation_tasks/replacement_bind_checks.h"

#include <utility>

#include "store/local_conflict_store/replacement_predecessor.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"
#include "store/local_objects/replacement_echo_sources.h"
#include "store/observations/bind_endpoint_echo.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/reservations/echo_upload_match.h"
#include "store/roots/snapshot_state_condition.h"

namespace velmora::core {

namespace {

constexpr std::string_view old_object_sql =
    "SELECT old.platform_key,old.creation_evidence,old.local_object_id FROM local_replacement_bind_obligations bind "
    "JOIN local_objects old ON old.root_key=bind.root_key AND old.local_object_id=bind.old_local_object_id "
    "WHERE bind.root_key=?1 AND bind.file_update_operation_id=?2";

constexpr sql::ConstText latest_attempt_of_echo =
    "(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id)";

// ?1 root, ?2 upload, ?3 the endpoint echo is proven, ?4 the old side is
// proven, ?5 the old object's USN may have moved on.
constexpr sql::ConstText satisfaction_head =
    "SELECT COUNT(*)=1 FROM local_replacement_bind_obligations bind "
    "JOIN local_replacement_lanes lane ON lane.root_key=bind.root_key "
    "AND lane.new_local_object_id=bind.new_local_object_id "
    "JOIN local_objects old ON old.root_key=bind.root_key AND old.local_object_id=bind.old_local_object_id "
    "JOIN local_objects successor ON successor.root_key=bind.root_key "
    "AND successor.local_object_id=bind.new_local_object_id "
    "JOIN mutation_echo_expectations echo ON echo.root_key=bind.root_key "
    "AND echo.operation_id=bind.file_update_operation_id "
    "JOIN mutation_receipts receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN local_observation_journal journal ON journal.root_key=snapshot.root_key "
    "AND journal.local_object_id=snapshot.local_object_id AND journal.sequence=snapshot.sequence "
    "JOIN operation_tasks upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "JOIN operation_attempts finished ON finished.root_key=echo.root_key AND finished.operation_id=echo.operation_id "
    "JOIN root_authority_generations historical ON historical.root_key=bind.root_key "
    "AND historical.authority_generation=bind.authority_generation "
    "JOIN root_authority_generations current ON current.root_key=bind.root_key "
    "AND current.authority_generation=(SELECT MAX(g.authority_generation) FROM root_authority_generations g "
    "WHERE g.root_key=bind.root_key) "
    "JOIN sync_root_platforms platform ON platform.root_key=bind.root_key AND platform.platform='windows' "
    "WHERE bind.root_key=?1 AND bind.file_update_operation_id=?2 "
    "AND (lane.old_local_object_id=bind.old_local_object_id OR ?3=1) "
    "AND bind.state='completed' AND bind.attempt_count>0 AND bind.failure_category IS NULL "
    "AND bind.completed_usn>=bind.expected_usn AND bind.expected_usn>0 AND bind.old_validated_usn>0 "
    "AND successor.platform_key=bind.new_platform_key "
    "AND successor.platform_identity_generation=bind.new_identity_generation "
    "AND successor.creation_evidence=bind.creation_evidence AND successor.journal_id=bind.journal_id "
    "AND successor.observed_usn>=bind.completed_usn AND successor.kind='file' "
    "AND successor.linked_item_id=bind.item_id AND successor.linked_scope_id=bind.scope_id "
    "AND old.lifecycle='replaced' AND old.kind='file' AND old.platform_key=bind.old_platform_key "
    "AND old.platform_identity_generation=bind.old_identity_generation AND old.journal_id=bind.journal_id "
    "AND old.observed_usn>=bind.old_validated_usn "
    "AND (?5<>0 OR old.observed_usn=bind.old_validated_usn "
    "OR (?4<>0 AND old.journal_id=bind.journal_id AND old.observed_usn>=bind.old_validated_usn)) "
    "AND old.linked_item_id=bind.item_id AND old.linked_scope_id=bind.scope_id "
    "AND old.platform_key<>bind.new_platform_key "
    "AND echo.local_object_id=bind.new_local_object_id AND echo.expected_item_id=bind.item_id "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file' "
    "AND echo.sequence=bind.local_sequence AND echo.authority_generation=bind.authority_generation "
    "AND echo.echo_state='echoed' AND echo.response_state='responded' "
    "AND echo.authoritative_echo_revision=bind.echo_revision "
    "AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND receipt.state='reconciled' AND receipt.content_version>0 AND receipt.remote_item_id IS NULL "
    "AND receipt.remote_revision IS NULL AND receipt.authoritative_echo_revision=bind.echo_revision AND ";


constexpr auto satisfaction_tail =
    " AND snapshot.checksum_algorithm='md5' AND snapshot.platform_key=bind.new_platform_key "
    "AND snapshot.platform_identity_generation=bind.new_identity_generation "
    "AND snapshot.creation_evidence=bind.creation_evidence AND snapshot.journal_id=bind.journal_id "
    "AND snapshot.observed_usn=bind.expected_usn AND snapshot.size=bind.logical_size "
    "AND snapshot.checksum=bind.fingerprint AND echo.expected_size=snapshot.size "
    "AND lower(echo.expected_fingerprint)=" + promised_upload_checksum_sql +
    " AND journal.status='settled' AND journal.kind='content_modified' "
    "AND journal.observed_platform_key=snapshot.platform_key "
    "AND journal.observed_generation=snapshot.platform_identity_generation "
    "AND journal.observed_creation_evidence=snapshot.creation_evidence "
    "AND journal.observed_modified_100ns=snapshot.modified_100ns AND journal.observed_journal_id=snapshot.journal_id "
    "AND journal.observed_usn=snapshot.observed_usn AND journal.observed_size=snapshot.size "
    "AND journal.after_placement=echo.expected_placement "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND finished.attempt_number=" + latest_attempt_of_echo +
    " AND finished.state='succeeded' AND finished.failure_category IS NULL "
    "AND finished.finished_unix_ms IS NOT NULL AND finished.attempt_number>0 AND finished.lease_generation>0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts other WHERE other.root_key=echo.root_key "
    "AND other.operation_id=echo.operation_id AND other.attempt_number<>finished.attempt_number "
    "AND ((other.state<>'succeeded' AND other.checkpoint_revision>0) "
    "OR other.state IN ('running','waiting_retry','blocked')) "
    "AND NOT (other.state='waiting_retry' "
    "AND other.failure_category IN ('source_invalidated_before_storage','preparation_transport_before_storage') "
    "AND other.checkpoint_revision=0 AND other.retry_count BETWEEN 1 AND 3 AND other.lease_generation>0 "
    "AND other.started_unix_ms IS NOT NULL AND other.finished_unix_ms IS NULL)) "
    "AND ((finished.checkpoint_revision=0 AND receipt.semantic_result='deduplicated' "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints c WHERE c.root_key=echo.root_key "
    "AND c.operation_id=echo.operation_id)) "
    "OR (finished.checkpoint_revision>0 AND receipt.semantic_result IS NULL "
    "AND EXISTS(SELECT 1 FROM transfer_checkpoints c WHERE c.root_key=echo.root_key "
    "AND c.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints c WHERE c.root_key=echo.root_key "
    "AND c.operation_id=echo.operation_id AND c.committed<>1))) "
    "AND current.account_binding=historical.account_binding "
    "AND current.environment_binding=historical.environment_binding "
    "AND current.root_directory_identity=historical.root_directory_identity "
    "AND current.root_incarnation=historical.root_incarnation AND current.root_tag=historical.root_tag "
    "AND current.provider_version=historical.provider_version AND platform.registration_tag=current.root_tag "
    "AND platform.provider_registration_version=current.provider_version";

constexpr auto satisfaction_sql = satisfaction_head + echo_proof_sql::stable_snapshot + satisfaction_tail;
constexpr auto satisfaction_superseded_sql =
    satisfaction_head + echo_proof_sql::stable_or_superseded_snapshot + satisfaction_tail;

// A journal entry `h` of the replacing object after the bind that is a plain
// pending content edit of the object as it is now.
constexpr sql::ConstText plain_edit =
    "h.status='pending' AND h.planned_operation_id IS NULL AND h.suppression_key IS NULL "
    "AND h.suppression_operation_id IS NULL AND h.source='watcher_scan' AND h.kind='content_modified' "
    "AND h.observed_platform_key=object.platform_key AND h.observed_generation=object.platform_identity_generation "
    "AND h.observed_creation_evidence=object.creation_evidence AND h.observed_journal_id IS object.journal_id "
    "AND h.observed_usn>bind.completed_usn AND h.observed_usn<=object.observed_usn "
    "AND h.after_placement=object.current_placement "
    "AND (h.before_placement IS NULL OR h.before_placement=object.current_placement)";

constexpr sql::ConstText after_bind =
    "h.root_key=object.root_key AND h.local_object_id=object.local_object_id "
    "AND h.sequence>bind.local_sequence AND h.sequence<=object.local_change_sequence";

constexpr auto followup_ready_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo "
    "JOIN local_replacement_bind_obligations bind ON bind.root_key=echo.root_key "
    "AND bind.file_update_operation_id=echo.operation_id "
    "JOIN mutation_receipts receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN operation_tasks task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id "
    "JOIN operation_attempts attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "AND attempt.attempt_number=" + latest_attempt_of_echo +
    " JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN local_objects object ON object.root_key=bind.root_key AND object.local_object_id=bind.new_local_object_id "
    "JOIN local_observation_journal tail ON tail.root_key=object.root_key "
    "AND tail.local_object_id=object.local_object_id AND tail.sequence=object.local_change_sequence "
    "JOIN platform_item_links link ON link.root_key=bind.root_key AND link.item_id=bind.item_id "
    "AND link.scope_id=bind.scope_id "
    "JOIN item_runtime_states runtime ON runtime.root_key=bind.root_key AND runtime.item_id=bind.item_id "
    "AND runtime.scope_id=bind.scope_id "
    "JOIN sync_tree_items item ON item.root_key=bind.root_key AND item.item_id=bind.item_id "
    "AND item.scope_id=bind.scope_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.expected_item_kind='file' AND echo.expected_parent_item_id IS NOT NULL "
    "AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='echoed' "
    "AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND bind.state='completed' AND bind.echo_revision=echo.authoritative_echo_revision "
    "AND bind.item_id=echo.expected_item_id AND bind.scope_id=link.scope_id "
    "AND bind.new_local_object_id=echo.local_object_id AND bind.local_sequence=echo.sequence "
    "AND bind.completed_usn>0 AND bind.expected_usn=snapshot.observed_usn AND bind.logical_size=echo.expected_size "
    "AND bind.fingerprint=snapshot.checksum "
    "AND receipt.state='reconciled' AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) "
    "AND receipt.semantic_result IS NULL AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision AND receipt.content_version>0 "
    "AND task.intent='upload_content' AND task.executor_family='transfer' "
    "AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0 "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL "
    "AND snapshot.snapshot_state='stable' AND snapshot.size=echo.expected_size "
    "AND lower(echo.expected_fingerprint)=" + promised_upload_checksum_sql +
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.kind='file' "
    "AND object.linked_item_id=bind.item_id AND object.linked_scope_id=bind.scope_id "
    "AND object.current_placement=echo.expected_placement AND object.platform_key=bind.new_platform_key "
    "AND object.platform_identity_generation=bind.new_identity_generation "
    "AND object.creation_evidence=bind.creation_evidence AND object.journal_id IS bind.journal_id "
    "AND object.observed_usn>bind.completed_usn AND object.local_change_sequence>bind.local_sequence "
    "AND link.link_state='present' AND link.platform_local_identity=bind.new_platform_key "
    "AND link.identity_generation=bind.new_identity_generation AND link.last_validated_usn=bind.completed_usn "
    "AND tail.event_id=object.last_event_id AND tail.source='watcher_scan' AND tail.kind='content_modified' "
    "AND tail.status='pending' AND tail.planned_operation_id IS NULL AND tail.suppression_key IS NULL "
    "AND tail.suppression_operation_id IS NULL AND tail.observed_platform_key=object.platform_key "
    "AND tail.observed_generation=object.platform_identity_generation "
    "AND tail.observed_creation_evidence=object.creation_evidence AND tail.observed_journal_id IS object.journal_id "
    "AND tail.observed_usn IS object.observed_usn AND tail.observed_size=object.current_size "
    "AND tail.observed_modified_100ns=object.current_modified_100ns "
    "AND tail.after_placement=object.current_placement "
    "AND (tail.before_placement IS NULL OR tail.before_placement=object.current_placement) "
    "AND tail.observed_usn>bind.completed_usn "
    "AND (SELECT COUNT(*) FROM local_observation_journal h WHERE " + after_bind +
    ")=object.local_change_sequence-bind.local_sequence "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal h WHERE " + after_bind + " AND NOT (" + plain_edit +
    ")) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal h WHERE " + after_bind +
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal prev WHERE prev.root_key=h.root_key "
    "AND prev.local_object_id=h.local_object_id AND prev.sequence=h.sequence-1 "
    "AND prev.observed_usn<h.observed_usn)) "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots s WHERE s.root_key=object.root_key "
    "AND s.local_object_id=object.local_object_id AND s.sequence>bind.local_sequence "
    "AND s.sequence<=object.local_change_sequence) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals p WHERE p.root_key=object.root_key "
    "AND p.local_object_id=object.local_object_id AND p.sequence>bind.local_sequence "
    "AND p.sequence<=object.local_change_sequence) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations e WHERE e.root_key=object.root_key "
    "AND e.local_object_id=object.local_object_id AND e.sequence>bind.local_sequence "
    "AND e.sequence<=object.local_change_sequence) "
    "AND runtime.platform_identity_generation=object.platform_identity_generation "
    "AND runtime.applied_revision=bind.echo_revision AND runtime.base_revision=bind.echo_revision "
    "AND runtime.local_mutation_state='clean' AND runtime.pending_remote_action='none' "
    "AND runtime.conflict_state='none' AND runtime.base_content_version=receipt.content_version "
    "AND object.base_remote_revision=runtime.base_revision AND object.base_content_size=item.size "
    "AND object.base_fingerprint=runtime.base_content_fingerprint "
    "AND object.base_content_version=runtime.base_content_version "
    "AND item.parent_item_id=echo.expected_parent_item_id AND item.revision=bind.echo_revision "
    "AND item.tombstone=0 AND lower(item.content_hash)=lower(runtime.base_content_fingerprint))";

struct OldObject {
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
  sql::Bytes local_object_id;
};

sql::Result<OldObject> map_old_object(const sql::Row& row) {
  OldObject o;
  return sql::RowColumns(row)(o.platform_key)(o.creation_evidence)(o.local_object_id).finish(std::move(o));
}


// Whether the replaced side still stands on its own: its echo is ready, or a
// predecessor of the same identity is found.
std::expected<bool, StoreError> old_side_evidence(StateStore& store, const RootKey& root_key, const OldObject& old,
                                                  bool& old_echo_ready) {
  auto old_id = LocalObjectId::from_bytes(old.local_object_id);
  auto old_key = PlatformKey::from_bytes(old.platform_key);
  if (!old_id || !old_key) return false;
  auto echo = old_object_echo_ready_for_replacement(store, root_key, *old_id);
  if (!echo) return std::unexpected(std::move(echo.error()));
  old_echo_ready = echo->has_value();
  auto predecessor = find_replacement_predecessor(store, root_key, *old_key, old.creation_evidence);
  if (!predecessor) return std::unexpected(std::move(predecessor.error()));
  return old_echo_ready || *predecessor;
}

}  // namespace

std::expected<bool, StoreError> check_upload_replacement_bind(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              bool force_endpoint_check, bool relaxed_old_usn) {
  // Cancelled by a newer local edit before it stored anything: then a
  // superseded snapshot still stands for the upload's content.
  auto superseded = echo_object_upload_matches(store, root_key, operation_id.view());
  if (!superseded) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  auto bound = upload_mutation_binding_matches(store, root_key, operation_id, false);
  if (!bound) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
  if (!*bound) return false;

  auto old = sql::optional_row(store.connection().query_single_row(
      old_object_sql, {root_key.view(), operation_id.view()}, map_old_object, sql::Caching::uncached));
  if (!old) return std::unexpected(store_row_failure(StoreOperation::load, old.error(), "replaced bind object"));
  bool old_echo_ready = false;
  bool old_side_proven = false;
  if (*old && !relaxed_old_usn) {
    auto proven = old_side_evidence(store, root_key, **old, old_echo_ready);
    if (!proven) return std::unexpected(std::move(proven.error()));
    old_side_proven = *proven;
  }
  bool endpoint_proven = false;
  if (force_endpoint_check || old_echo_ready || relaxed_old_usn) {
    auto endpoint = find_bind_endpoint_echo(store, root_key, operation_id, relaxed_old_usn);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    endpoint_proven = *endpoint;
  }
  const std::string_view statement = *superseded ? satisfaction_superseded_sql.view() : satisfaction_sql.view();
  return row_presence_result(
      StoreOperation::migration,
      store.connection().query_single_row(
          statement, {root_key.view(), operation_id.view(), endpoint_proven, old_side_proven, relaxed_old_usn},
          [](const sql::Row& r) { return r.boolean(0); }, sql::Caching::uncached));
}

std::expected<bool, StoreError> check_echo_replacement_bind(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id) {
  return row_presence_result(StoreOperation::migration,
                             store.connection().query_single_row(followup_ready_sql.view(),
                                                                 {root_key.view(), operation_id.view()},
                                                                 [](const sql::Row& r) { return r.boolean(0); },
                                                                 sql::Caching::uncached));
}

}  // namespace velmora::core
