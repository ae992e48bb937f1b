#include "store/operation_tasks/echo_source_rows.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view handoff_event_sql =
    "SELECT handoff.mutation_operation_id,journal.event_id,journal.sequence FROM mutation_echo_expectations echo "
    "JOIN mutation_echo_handoffs handoff ON handoff.root_key=echo.root_key "
    "AND handoff.source_operation_id=echo.operation_id "
    "JOIN local_observation_journal journal USING(root_key,local_object_id,sequence) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2";

constexpr std::string_view source_task_sql =
    "SELECT source.operation_id,source.source_event_ids,e.sequence FROM mutation_echo_expectations e "
    "JOIN local_observation_journal j USING(root_key,local_object_id,sequence) "
    "JOIN operation_tasks source ON source.root_key=j.root_key AND source.operation_id=j.planned_operation_id "
    "WHERE e.root_key=?1 AND e.operation_id=?2";

constexpr std::string_view settled_source_task_sql = echo_read_sql::load_echo_source_plan;

constexpr std::string_view replaced_facts_sql =
    "SELECT source.operation_id,source.source_event_ids,echo.sequence,"
    "COALESCE((old.base_remote_revision=echo.authoritative_echo_revision "
    "AND old.base_content_version=receipt.content_version AND old.base_content_size=snapshot.size "
    "AND lower(old.base_fingerprint)=lower(hex(snapshot.checksum))),0),"
    "(echo.expected_placement=old.current_placement) "
    "FROM mutation_echo_expectations echo "
    "JOIN local_objects old ON old.root_key=echo.root_key AND old.local_object_id=echo.local_object_id "
    "JOIN mutation_receipts receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN local_observation_journal journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "JOIN operation_tasks source ON source.root_key=journal.root_key "
    "AND source.operation_id=journal.planned_operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind=?3 "
    "AND echo.sequence<old.local_change_sequence AND snapshot.platform_key=old.platform_key "
    "AND snapshot.platform_identity_generation=old.platform_identity_generation "
    "AND snapshot.creation_evidence=old.creation_evidence AND snapshot.journal_id=old.journal_id "
    "AND snapshot.observed_usn>0 AND snapshot.observed_usn<old.observed_usn";

constexpr std::string_view folder_create_handoff_sql =
    "SELECT source.operation_id,source.payload,object.local_change_sequence,object.platform_identity_generation,"
    "active.active_authority_generation,target.operation_id "
    "FROM local_objects object "
    "JOIN local_observation_journal journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.event_id=object.last_event_id "
    "JOIN operation_tasks source ON source.root_key=journal.root_key "
    "AND source.operation_id=journal.planned_operation_id "
    "JOIN mutation_echo_expectations echo ON echo.root_key=source.root_key AND echo.operation_id=source.operation_id "
    "JOIN mutation_echo_handoffs handoff ON handoff.root_key=echo.root_key "
    "AND handoff.source_operation_id=echo.operation_id "
    "JOIN operation_tasks target ON target.root_key=handoff.root_key "
    "AND target.operation_id=handoff.mutation_operation_id "
    "JOIN operation_attempts source_attempt ON source_attempt.root_key=source.root_key "
    "AND source_attempt.operation_id=source.operation_id "
    "JOIN operation_attempts target_attempt ON target_attempt.root_key=target.root_key "
    "AND target_attempt.operation_id=target.operation_id "
    "JOIN root_authority_state active ON active.root_key=object.root_key "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='folder' "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL "
    "AND object.base_remote_revision IS NULL AND object.base_content_size IS NULL "
    "AND object.base_content_version IS NULL AND object.base_fingerprint IS NULL "
    "AND journal.sequence=object.local_change_sequence AND journal.kind='created' AND journal.status='planned' "
    "AND journal.source IN ('watcher_scan','initial_scan') AND journal.suppression_operation_id IS NULL "
    "AND journal.before_placement IS NULL AND journal.observed_platform_key=object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence "
    "AND journal.observed_journal_id=object.journal_id AND journal.observed_usn=object.observed_usn "
    "AND journal.observed_size=object.current_size "
    "AND journal.observed_modified_100ns=object.current_modified_100ns AND journal.observed_usn>0 "
    "AND journal.after_placement=object.current_placement "
    "AND echo.local_object_id=object.local_object_id AND echo.sequence=journal.sequence "
    "AND echo.expected_mutation_kind='folder_create' AND echo.expected_item_kind='folder' "
    "AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND echo.expected_parent_item_id=?3 "
    "AND echo.expected_placement=object.current_placement AND echo.response_state='pending' "
    "AND echo.scan_state='pending' AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL "
    "AND echo.authority_generation=active.active_authority_generation "
    "AND handoff.authority_generation=echo.authority_generation "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND json_extract(source.payload,'$.execution_binding')='durable' "
    "AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=journal.event_id) "
    "AND source_attempt.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=source.root_key AND newest.operation_id=source.operation_id) "
    "AND source_attempt.state='succeeded' AND source_attempt.failure_category IS NULL "
    "AND target.intent='create_remote_folder' AND target.executor_family='mutation' "
    "AND target.expected_revision IS NULL AND target.source_event_ids=source.source_event_ids "
    "AND target.affected_identities=json_array(echo.expected_parent_item_id) "
    "AND json_extract(target.payload,'$.execution_binding')='durable' "
    "AND json_extract(target.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=source.operation_id "
    "AND target_attempt.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=target.root_key AND newest.operation_id=target.operation_id) "
    "AND ((target_attempt.state IN ('pending','runnable','running') AND target_attempt.failure_category IS NULL) "
    "OR (target_attempt.state='waiting_retry' AND target_attempt.failure_category='offline')) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal later WHERE later.root_key=object.root_key "
    "AND later.local_object_id=object.local_object_id AND later.sequence>object.local_change_sequence) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals proposal WHERE proposal.root_key=object.root_key "
    "AND proposal.local_object_id=object.local_object_id) LIMIT 1";

// The parent of a new file's placement is provable: the scope root the
// active generation recorded, or a settled, linked local folder.
constexpr sql::ConstText provable_parent =
    "AND CASE json_extract(object.current_placement,'$.stable_parent.kind') "
    "WHEN 'root_anchor' THEN EXISTS(SELECT 1 FROM scope_root_identities AS anchor "
    "JOIN sync_tree_items AS anchor_item ON anchor_item.root_key=anchor.root_key "
    "AND anchor_item.item_id=anchor.item_id AND anchor_item.scope_id=anchor.scope_id "
    "JOIN sync_scopes AS anchor_scope ON anchor_scope.root_key=anchor.root_key "
    "AND anchor_scope.scope_id=anchor.scope_id "
    "JOIN root_authority_generations AS generation ON generation.root_key=anchor.root_key "
    "AND generation.authority_generation=active.active_authority_generation "
    "WHERE anchor.root_key=object.root_key AND anchor_item.kind='folder' AND anchor_item.tombstone=0 "
    "AND anchor_scope.virtual_path='/' AND anchor_scope.role='owner' "
    "AND lower(hex(generation.root_directory_identity))="
    "json_extract(object.current_placement,'$.stable_parent.platform_key') "
    "AND anchor.item_id=echo.expected_parent_item_id) "
    "WHEN 'platform_directory' THEN EXISTS(SELECT 1 FROM local_objects AS parent "
    "JOIN platform_item_links AS parent_link ON parent_link.root_key=parent.root_key "
    "AND parent_link.item_id=parent.linked_item_id "
    "JOIN item_runtime_states AS parent_state ON parent_state.root_key=parent.root_key "
    "AND parent_state.item_id=parent.linked_item_id "
    "JOIN sync_tree_items AS parent_item ON parent_item.root_key=parent.root_key "
    "AND parent_item.item_id=parent.linked_item_id "
    "JOIN sync_scopes AS parent_scope ON parent_scope.root_key=parent_item.root_key "
    "AND parent_scope.scope_id=parent_item.scope_id "
    "WHERE parent.root_key=object.root_key "
    "AND lower(hex(parent.platform_key))=json_extract(object.current_placement,'$.stable_parent.platform_key') "
    "AND parent.creation_evidence=json_extract(object.current_placement,'$.stable_parent.creation_100ns') "
    "AND parent.kind='folder' AND parent.lifecycle='present' "
    "AND (parent.dirty_state='clean' OR (parent.dirty_state='dirty' "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS tail WHERE tail.root_key=parent.root_key "
    "AND tail.event_id=parent.last_event_id AND tail.status='pending' AND tail.planned_operation_id IS NULL "
    "AND tail.kind='metadata_modified') "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS open WHERE open.root_key=parent.root_key "
    "AND open.local_object_id=parent.local_object_id AND open.status NOT IN ('settled','suppressed') "
    "AND (open.kind<>'metadata_modified' OR open.planned_operation_id IS NOT NULL OR open.status='blocked')))) "
    "AND parent.linked_item_id=echo.expected_parent_item_id "
    "AND parent.platform_identity_generation=parent_link.identity_generation "
    "AND parent.platform_identity_generation=parent_state.platform_identity_generation "
    "AND parent_item.kind='folder' AND parent_item.tombstone=0 "
    "AND parent_state.applied_revision=parent_item.revision AND parent_state.local_mutation_state='clean' "
    "AND parent_state.pending_remote_action='none' AND parent_state.conflict_state='none' "
    "AND parent_link.link_state='present' AND parent_link.platform_local_identity=parent.platform_key "
    "AND parent_link.last_validated_usn>0 AND parent.observed_usn>=parent_link.last_validated_usn "
    "AND parent_scope.role IN ('owner','collaborator')) "
    "ELSE 0 END";

constexpr auto unlinked_upload_sql =
    "SELECT upload.payload,echo.client_mutation_id,echo.expected_parent_item_id,object.current_size,"
    "object.current_modified_100ns,object.creation_evidence,object.observed_usn "
    "FROM local_objects AS object "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.sequence=object.local_change_sequence "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key "
    "AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=object.local_change_sequence "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key "
    "AND echo.local_object_id=object.local_object_id AND echo.sequence=object.local_change_sequence "
    "AND echo.operation_id=?6 "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=upload.root_key "
    "AND attempt.operation_id=upload.operation_id "
    "JOIN root_authority_state AS active ON active.root_key=object.root_key "
    "AND active.active_authority_generation=echo.authority_generation "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3 "
    "AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5 AND object.current_size=?7 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL "
    "AND journal.status='planned' AND journal.planned_operation_id=echo.operation_id "
    "AND journal.observed_platform_key=object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence AND journal.observed_size=object.current_size "
    "AND journal.observed_modified_100ns=object.current_modified_100ns "
    "AND journal.observed_usn IS object.observed_usn AND journal.observed_journal_id IS object.journal_id "
    "AND journal.after_placement=object.current_placement "
    "AND EXISTS(SELECT 1 FROM json_each(upload.source_event_ids) AS listed WHERE listed.value=journal.event_id) "
    "AND journal.kind IN ('created','metadata_modified','content_modified') "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' "
    "AND snapshot.size=object.current_size AND snapshot.checksum=?8 "
    "AND snapshot.platform_key=object.platform_key "
    "AND snapshot.platform_identity_generation=object.platform_identity_generation "
    "AND snapshot.creation_evidence=object.creation_evidence "
    "AND snapshot.modified_100ns=object.current_modified_100ns "
    "AND snapshot.observed_usn IS object.observed_usn AND snapshot.journal_id IS object.journal_id "
    "AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file' "
    "AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND echo.expected_size=snapshot.size "
    "AND echo.expected_placement=object.current_placement AND echo.response_state='pending' "
    "AND echo.echo_state='pending' AND lower(echo.expected_fingerprint)=" + promised_upload_checksum_sql +
    " AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create')=1 "
    "AND attempt.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=upload.root_key AND newest.operation_id=upload.operation_id) "
    "AND ((attempt.state IN ('pending','runnable') AND attempt.lease_generation IS NULL "
    "AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0 "
    "AND attempt.checkpoint_revision=0 AND attempt.failure_category IS NULL) "
    "OR (attempt.state='waiting_retry' AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL "
    "AND attempt.finished_unix_ms IS NULL "
    "AND attempt.failure_category IN ('interrupted','offline','retryable') "
    "AND (attempt.failure_category='interrupted' OR attempt.retry_count>0)) "
    "OR (attempt.state='running' AND attempt.attempt_number>0 AND attempt.lease_generation>0 "
    "AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL "
    "AND attempt.failure_category IS NULL AND attempt.not_before_unix_ms IS NULL)) " +
    provable_parent;

constexpr sql::ConstText latest_attempt_of_echo =
    " FROM operation_attempts AS attempt WHERE attempt.root_key=echo.root_key "
    "AND attempt.operation_id=echo.operation_id ORDER BY attempt.attempt_number DESC LIMIT 1)";

constexpr auto file_update_request_sql =
    "SELECT echo.client_mutation_id,echo.local_object_id,echo.sequence,echo.expected_item_id,"
    "echo.expected_fingerprint,echo.expected_size,echo.expected_placement,echo.expected_revision,scope.scope_id,"
    "scope.virtual_path,tree.revision,tree.parent_item_id,tree.kind,tree.tombstone,object.local_change_sequence,"
    "state.applied_revision,state.base_revision,state.base_content_version,state.base_content_fingerprint,"
    "state.local_mutation_state,state.pending_remote_action,state.conflict_state,object.platform_key,"
    "object.platform_identity_generation,object.current_placement,object.lifecycle,object.dirty_state,"
    "object.linked_item_id,object.linked_scope_id,echo.expected_parent_item_id,scope.role,"
    "(SELECT attempt.attempt_number" + latest_attempt_of_echo + ",(SELECT attempt.state" + latest_attempt_of_echo +
    ",(SELECT attempt.lease_generation" + latest_attempt_of_echo +
    ",object.base_content_size FROM mutation_echo_expectations AS echo "
    "JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'";

sql::Result<EchoHandoffEventRow> map_handoff_event(const sql::Row& row) {
  EchoHandoffEventRow r;
  return sql::RowColumns(row)(r.mutation_operation_id)(r.event_id)(r.sequence).finish(std::move(r));
}

sql::Result<EchoSourceTaskRow> map_source_task(const sql::Row& row) {
  EchoSourceTaskRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.sequence).finish(std::move(r));
}

sql::Result<ReplacedEchoFactsRow> map_replaced_facts(const sql::Row& row) {
  ReplacedEchoFactsRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.sequence)(r.base_matches_echo)(
             r.placement_matches)
      .finish(std::move(r));
}

sql::Result<FolderCreateHandoffRow> map_folder_create(const sql::Row& row) {
  FolderCreateHandoffRow r;
  return sql::RowColumns(row)(r.source_operation_id)(r.payload)(r.local_change_sequence)(
             r.platform_identity_generation)(r.active_authority_generation)(r.target_operation_id)
      .finish(std::move(r));
}

sql::Result<UnlinkedUploadEchoRow> map_unlinked_upload(const sql::Row& row) {
  UnlinkedUploadEchoRow r;
  return sql::RowColumns(row)(r.payload)(r.client_mutation_id)(r.expected_parent_item_id)(r.current_size)(
             r.current_modified_100ns)(r.creation_evidence)(r.observed_usn)
      .finish(std::move(r));
}

template <class Map>
auto single_row(sql::Connection& conn, std::string_view statement, sql::Params params, Map map) {
  return conn.query_single_row(statement, params, map, sql::Caching::uncached);
}

}  // namespace

sql::Result<EchoHandoffEventRow> load_echo_handoff_event_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view operation_id) {
  return single_row(conn, handoff_event_sql, {root_key.view(), operation_id}, map_handoff_event);
}

sql::Result<EchoSourceTaskRow> load_echo_source_task_row(sql::Connection& conn, const RootKey& root_key,
                                                         std::string_view operation_id) {
  return single_row(conn, source_task_sql, {root_key.view(), operation_id}, map_source_task);
}

sql::Result<EchoSourceTaskRow> load_settled_echo_source_task_row(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view operation_id) {
  return single_row(conn, settled_source_task_sql, {root_key.view(), operation_id}, map_source_task);
}

sql::Result<ReplacedEchoFactsRow> load_replaced_echo_facts_row(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view operation_id,
                                                               std::string_view expected_mutation_kind) {
  return single_row(conn, replaced_facts_sql, {root_key.view(), operation_id, expected_mutation_kind},
                    map_replaced_facts);
}

sql::Result<FolderCreateHandoffRow> load_folder_create_handoff_row(sql::Connection& conn, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::string_view expected_parent_item_id) {
  return single_row(conn, folder_create_handoff_sql,
                    {root_key.view(), sql::blob(local_object_id.bytes()), expected_parent_item_id},
                    map_folder_create);
}

sql::Result<UnlinkedUploadEchoRow> load_unlinked_upload_echo_row(sql::Connection& conn, const RootKey& root_key,
                                                                 const UnlinkedUploadQuery& q) {
  return single_row(conn, unlinked_upload_sql.view(),
                    {root_key.view(), sql::blob(q.local_object_id.bytes()), sql::blob(q.platform_key.bytes()),
                     q.platform_identity_generation, q.local_change_sequence, q.upload_operation_id, q.current_size,
                     sql::blob(q.snapshot_checksum)},
                    map_unlinked_upload);
}

sql::Result<FileUpdateEchoRequestRow> map_file_update_echo_request_row(const sql::Row& row) {
  FileUpdateEchoRequestRow r;
  return sql::RowColumns(row)(r.client_mutation_id)(r.local_object_id)(r.sequence)(r.expected_item_id)(
             r.expected_fingerprint)(r.expected_size)(r.expected_placement)(r.expected_revision)(r.scope_id)(
             r.virtual_path)(r.revision)(r.parent_item_id)(r.kind)(r.tombstone)(r.local_change_sequence)(
             r.applied_revision)(r.base_revision)(r.base_content_version)(r.base_content_fingerprint)(
             r.local_mutation_state)(r.pending_remote_action)(r.conflict_state)(r.platform_key)(
             r.platform_identity_generation)(r.current_placement)(r.lifecycle)(r.dirty_state)(r.linked_item_id)(
             r.linked_scope_id)(r.expected_parent_item_id)(r.role)(r.latest_attempt_number)(r.latest_attempt_state)(
             r.latest_lease_generation)(r.base_content_size)
      .finish(std::move(r));
}

sql::Result<FileUpdateEchoRequestRow> load_file_update_echo_request_row(sql::Connection& conn,
                                                                        const RootKey& root_key,
                                                                        std::string_view upload_operation_id) {
  return single_row(conn, file_update_request_sql.view(), {root_key.view(), upload_operation_id},
                    map_file_update_echo_request_row);
}

}  // namespace velmora::core
