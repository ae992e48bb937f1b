#include "store/reservations/upload_superseding_preconditions.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 upload, ?3 object, ?4 echo sequence, ?5 attempt number, ?6 lease
// generation, ?7 the object's newest sequence, ?8 platform key, ?9 platform
// identity generation.
constexpr std::string_view preconditions_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "JOIN local_observation_journal AS source_entry ON source_entry.root_key=echo.root_key "
    "AND source_entry.local_object_id=echo.local_object_id AND source_entry.sequence=echo.sequence "
    "JOIN local_observation_journal AS newest_entry ON newest_entry.root_key=object.root_key "
    "AND newest_entry.local_object_id=object.local_object_id AND newest_entry.sequence=?7 "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=upload.root_key "
    "AND dependency.operation_id=upload.operation_id "
    "AND dependency.depends_on_operation_id=source_entry.planned_operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.expected_mutation_kind='file_update' "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND attempt.attempt_number=?5 AND attempt.lease_generation=?6 AND attempt.state='running' "
    "AND attempt.checkpoint_revision=0 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.local_change_sequence=?7 "
    "AND ?7>echo.sequence AND object.platform_key=?8 AND object.platform_identity_generation=?9 "
    "AND link.link_state='present' AND link.platform_local_identity=?8 "
    "AND source_entry.kind='content_modified' AND source_entry.status='planned' "
    "AND source_entry.observed_platform_key=?8 AND source_entry.observed_generation=?9 "
    "AND newest_entry.kind='content_modified' AND newest_entry.status='planned' "
    "AND newest_entry.observed_platform_key=?8 AND newest_entry.observed_generation=?9 "
    // Every save in between is there and is a content change of the same file.
    "AND (SELECT COUNT(*) FROM local_observation_journal AS between_entry WHERE between_entry.root_key=?1 "
    "AND between_entry.local_object_id=?3 AND between_entry.sequence BETWEEN echo.sequence AND ?7 "
    "AND between_entry.kind='content_modified' AND between_entry.status IN ('planned','pending') "
    "AND between_entry.observed_platform_key=?8 AND between_entry.observed_generation=?9 "
    "AND between_entry.observed_creation_evidence=source_entry.observed_creation_evidence)=?7-echo.sequence+1 "
    "AND upload.intent='upload_content' AND upload.source_event_ids=json_array(source_entry.event_id) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS other WHERE other.root_key=?1 AND other.operation_id=?2)=1 "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1 "
    "AND receipt.operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=?1 "
    "AND checkpoint.operation_id=?2))";

}  // namespace

std::expected<bool, StoreError> upload_superseding_preconditions_hold(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& upload,
                                                                      const LocalObjectId& local_object_id,
                                                                      const UploadSupersession& facts) {
  return ask_store_predicate(store, preconditions_sql,
                             {root_key.view(), upload.view(), local_object_id.bytes(), facts.echo_sequence,
                              facts.attempt_number, facts.lease_generation, facts.local_change_sequence,
                              facts.platform_key.bytes(), facts.platform_identity_generation});
}

}  // namespace velmora::core
