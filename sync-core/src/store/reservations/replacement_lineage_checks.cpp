#include "store/reservations/replacement_lineage_checks.h"

#include "store/db/sql.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 file update, ?3 predecessor. The lineage walks from the
// bind's new object to older objects the same file replaced in place: both
// files of one link and placement on one volume journal, the older one seen
// earlier and not ahead in USN. Sixteen steps at most.
constexpr std::string_view covered_lineage_sql =
    "WITH RECURSIVE lineage(local_object_id,depth) AS ("
    "SELECT bind.new_local_object_id,0 FROM local_replacement_bind_obligations AS bind"
    " WHERE bind.root_key=?1 AND bind.file_update_operation_id=?2"
    " UNION ALL SELECT lane.old_local_object_id,lineage.depth+1 FROM lineage"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.new_local_object_id=lineage.local_object_id"
    " JOIN local_objects AS newer ON newer.root_key=?1 AND newer.local_object_id=lane.new_local_object_id"
    " JOIN local_objects AS older ON older.root_key=?1 AND older.local_object_id=lane.old_local_object_id"
    " WHERE lineage.depth<16 AND older.lifecycle='replaced' AND older.kind='file' AND newer.kind='file'"
    " AND older.linked_item_id=newer.linked_item_id AND older.linked_scope_id=newer.linked_scope_id"
    " AND older.current_placement=newer.current_placement"
    " AND older.local_change_sequence<newer.local_change_sequence AND older.journal_id=newer.journal_id"
    " AND older.observed_usn>0 AND older.observed_usn<=newer.observed_usn)"
    " SELECT COUNT(*)=1 FROM local_replacement_bind_obligations AS bind"
    " JOIN local_objects AS successor ON successor.root_key=bind.root_key"
    " AND successor.local_object_id=bind.new_local_object_id"
    " JOIN local_objects AS old ON old.root_key=bind.root_key AND old.local_object_id=bind.old_local_object_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key"
    " AND echo.operation_id=bind.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN local_observation_journal AS entry ON entry.root_key=snapshot.root_key"
    " AND entry.local_object_id=snapshot.local_object_id AND entry.sequence=snapshot.sequence"
    " JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id"
    " JOIN operation_attempts AS latest ON latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id"
    " AND latest.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a"
    " WHERE a.root_key=echo.root_key AND a.operation_id=echo.operation_id)"
    " JOIN root_authority_generations AS historical ON historical.root_key=bind.root_key"
    " AND historical.authority_generation=bind.authority_generation"
    " JOIN root_authority_generations AS current ON current.root_key=bind.root_key"
    " AND current.authority_generation=(SELECT MAX(g.authority_generation) FROM root_authority_generations AS g"
    " WHERE g.root_key=bind.root_key)"
    " JOIN sync_root_platforms AS platform ON platform.root_key=bind.root_key AND platform.platform='windows'"
    " JOIN platform_item_links AS link ON link.root_key=bind.root_key AND link.item_id=bind.item_id"
    " JOIN sync_tree_items AS item ON item.root_key=bind.root_key AND item.item_id=bind.item_id"
    " AND item.scope_id=bind.scope_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=bind.root_key AND runtime.item_id=bind.item_id"
    " WHERE bind.root_key=?1 AND bind.file_update_operation_id=?2"
    " AND bind.state='completed' AND bind.attempt_count>0 AND bind.failure_category IS NULL"
    " AND bind.expected_usn>0 AND bind.completed_usn>=bind.expected_usn AND bind.old_validated_usn>0"
    " AND successor.platform_key=bind.new_platform_key"
    " AND successor.platform_identity_generation=bind.new_identity_generation"
    " AND successor.creation_evidence=bind.creation_evidence AND successor.journal_id=bind.journal_id"
    " AND successor.observed_usn>=bind.completed_usn AND successor.kind='file'"
    " AND successor.linked_item_id=bind.item_id AND successor.linked_scope_id=bind.scope_id"
    " AND successor.lifecycle='present' AND successor.dirty_state='clean'"
    " AND successor.local_change_sequence=bind.local_sequence AND successor.base_remote_revision=bind.echo_revision"
    " AND successor.base_content_size=bind.logical_size AND successor.base_fingerprint=lower(hex(bind.fingerprint))"
    " AND successor.base_content_version=receipt.content_version"
    " AND old.kind='file' AND old.lifecycle='replaced' AND old.platform_key=bind.old_platform_key"
    " AND old.platform_identity_generation=bind.old_identity_generation"
    " AND old.observed_usn=bind.old_validated_usn AND old.linked_item_id=bind.item_id"
    " AND old.linked_scope_id=bind.scope_id AND old.platform_key<>bind.new_platform_key"
    " AND EXISTS(SELECT 1 FROM lineage WHERE lineage.local_object_id=bind.old_local_object_id)"
    " AND EXISTS(SELECT 1 FROM lineage WHERE lineage.local_object_id=?3 AND lineage.depth>0)"
    " AND echo.local_object_id=bind.new_local_object_id AND echo.expected_item_id=bind.item_id"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
    " AND echo.sequence=bind.local_sequence AND echo.authority_generation=bind.authority_generation"
    " AND echo.echo_state='echoed' AND echo.response_state='responded'"
    " AND echo.authoritative_echo_revision=bind.echo_revision"
    " AND receipt.state='reconciled' AND receipt.content_version>0"
    " AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5'"
    " AND snapshot.platform_key=bind.new_platform_key"
    " AND snapshot.platform_identity_generation=bind.new_identity_generation"
    " AND snapshot.creation_evidence=bind.creation_evidence AND snapshot.journal_id=bind.journal_id"
    " AND snapshot.observed_usn=bind.expected_usn AND snapshot.size=bind.logical_size"
    " AND snapshot.checksum=bind.fingerprint AND echo.expected_size=snapshot.size"
    " AND lower(echo.expected_fingerprint)=lower(hex(snapshot.checksum))"
    " AND entry.status='settled' AND entry.kind='content_modified'"
    " AND entry.observed_platform_key=snapshot.platform_key"
    " AND entry.observed_generation=snapshot.platform_identity_generation"
    " AND entry.observed_creation_evidence=snapshot.creation_evidence"
    " AND entry.observed_journal_id=snapshot.journal_id AND entry.observed_usn=snapshot.observed_usn"
    " AND entry.observed_size=snapshot.size AND entry.observed_modified_100ns=snapshot.modified_100ns"
    " AND entry.after_placement=echo.expected_placement"
    " AND upload.intent='upload_content' AND upload.executor_family='transfer'"
    " AND latest.state='succeeded' AND latest.failure_category IS NULL AND latest.finished_unix_ms IS NOT NULL"
    " AND current.account_binding=historical.account_binding"
    " AND current.environment_binding=historical.environment_binding"
    " AND current.root_directory_identity=historical.root_directory_identity"
    " AND current.root_incarnation=historical.root_incarnation AND current.root_tag=historical.root_tag"
    " AND current.provider_version=historical.provider_version AND platform.registration_tag=current.root_tag"
    " AND platform.provider_registration_version=current.provider_version"
    " AND link.link_state='present' AND link.platform_local_identity=bind.new_platform_key"
    " AND link.identity_generation=bind.new_identity_generation"
    " AND link.last_validated_usn=successor.observed_usn"
    " AND item.revision=bind.echo_revision AND item.tombstone=0 AND item.kind='file'"
    " AND item.size=bind.logical_size AND lower(item.content_hash)=lower(hex(bind.fingerprint))"
    " AND runtime.applied_revision=bind.echo_revision AND runtime.local_mutation_state='clean'"
    " AND runtime.pending_remote_action='none' AND runtime.conflict_state='none'";

// ?1 root, ?2 predecessor, ?3 successor.
constexpr std::string_view untouched_copy_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS predecessor"
    " JOIN local_objects AS successor ON successor.root_key=predecessor.root_key AND successor.local_object_id=?3"
    " WHERE predecessor.root_key=?1 AND predecessor.local_object_id=?2"
    " AND successor.base_remote_revision IS predecessor.base_remote_revision"
    " AND successor.base_content_version IS predecessor.base_content_version"
    " AND successor.base_content_size IS predecessor.base_content_size"
    " AND successor.base_fingerprint IS predecessor.base_fingerprint"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=?1"
    " AND entry.local_object_id=?3 AND (entry.planned_operation_id IS NOT NULL OR entry.status='blocked'))"
    " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS s WHERE s.root_key=?1 AND s.local_object_id=?3)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS e WHERE e.root_key=?1 AND e.local_object_id=?3)"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS p WHERE p.root_key=?1 AND p.local_object_id=?3))";

std::expected<bool, StoreError> lineage_flag(sql::Result<std::int64_t> found) {
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace

std::expected<bool, StoreError> completed_bind_covers_lineage(sql::Connection& conn, std::string_view root_key,
                                                              std::string_view file_update_operation_id,
                                                              const LocalObjectId& predecessor) {
  return lineage_flag(conn.query_i64(covered_lineage_sql,
                                     {root_key, file_update_operation_id, sql::blob(predecessor.bytes())},
                                     sql::Caching::uncached));
}

std::expected<bool, StoreError> successor_is_untouched_copy(sql::Connection& conn, std::string_view root_key,
                                                            const LocalObjectId& predecessor,
                                                            const LocalObjectId& successor) {
  return lineage_flag(conn.query_i64(untouched_copy_sql,
                                     {root_key, sql::blob(predecessor.bytes()), sql::blob(successor.bytes())},
                                     sql::Caching::uncached));
}

}  // namespace velmora::core
