#include "store/roots/upload_source_certification.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/roots/parent_folder_certification.h"

namespace velmora::core {

namespace {

// The latest attempt of the upload has not run, or waits to retry after an
// interruption or after a transient failure it already retried once.
constexpr sql::ConstText queued_attempt =
    " AND ((attempt.state IN ('pending','runnable') AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0"
    " AND attempt.checkpoint_revision=0 AND attempt.failure_category IS NULL)"
    " OR (attempt.state='waiting_retry' AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL"
    " AND attempt.finished_unix_ms IS NULL AND attempt.failure_category IN ('interrupted','offline','retryable')"
    " AND (attempt.failure_category='interrupted' OR attempt.retry_count>0)))";

// The sync root folder as the owner scope's root at "/": never changed
// remotely and not yet applied, or applied clean at its revision.
constexpr sql::ConstText root_anchor_parent =
    " (?15='root_anchor' AND ?10=0 AND anchor.item_id=parent_tree.item_id"
    " AND parent_scope.virtual_path='/' AND parent_scope.role='owner'"
    " AND lower(hex(generation.root_directory_identity))=?13"
    " AND ((parent_tree.revision=0 AND (parent_runtime.item_id IS NULL OR (parent_runtime.applied_revision=0"
    " AND parent_runtime.local_mutation_state='clean' AND parent_runtime.conflict_state='none')))"
    " OR (parent_tree.revision>0 AND parent_runtime.applied_revision=parent_tree.revision"
    " AND parent_runtime.local_mutation_state='clean' AND parent_runtime.pending_remote_action='none'"
    " AND parent_runtime.conflict_state='none')))";

// A folder inside the sync root: its local object, runtime state and link
// agree and are validated.
constexpr auto directory_parent =
    " (?15='platform_directory' AND parent.kind='folder' AND parent.lifecycle='present' AND" +
    parent_folder_sql::clean_or_metadata_dirty +
    " AND parent.platform_identity_generation=parent_link.identity_generation"
    " AND parent_runtime.platform_identity_generation=parent_link.identity_generation"
    " AND parent_runtime.applied_revision=parent_tree.revision AND parent_runtime.local_mutation_state='clean'"
    " AND parent_runtime.pending_remote_action='none' AND parent_runtime.conflict_state='none'"
    " AND parent_link.link_state='present' AND parent_link.last_validated_usn>0"
    " AND parent.observed_usn>=parent_link.last_validated_usn AND parent_tree.scope_id=parent_link.scope_id)";

constexpr auto unstarted_unlinked_create_upload_text =
    "SELECT upload.payload,parent_tree.item_id,echo.client_mutation_id FROM local_objects AS object"
    " JOIN local_observation_journal AS journal ON journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id AND journal.sequence=object.local_change_sequence"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key"
    " AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=object.local_change_sequence"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id AND echo.sequence=object.local_change_sequence"
    " JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id" +
    upload_source_sql::upload_latest_attempt_join +
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " AND authority.active_authority_generation=echo.authority_generation"
    " JOIN sync_tree_items AS parent_tree ON parent_tree.root_key=echo.root_key"
    " AND parent_tree.item_id=echo.expected_parent_item_id"
    " LEFT JOIN local_objects AS parent ON parent.root_key=object.root_key AND parent.platform_key=?9"
    " AND parent.creation_evidence=?10"
    " LEFT JOIN item_runtime_states AS parent_runtime ON parent_runtime.root_key=parent_tree.root_key"
    " AND parent_runtime.item_id=parent_tree.item_id"
    " LEFT JOIN platform_item_links AS parent_link ON parent_link.root_key=parent_tree.root_key"
    " AND parent_link.item_id=parent_tree.item_id AND parent_link.platform_local_identity=parent.platform_key"
    " LEFT JOIN scope_root_identities AS anchor ON anchor.root_key=parent_tree.root_key"
    " AND anchor.scope_id=parent_tree.scope_id"
    " LEFT JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " LEFT JOIN sync_scopes AS parent_scope ON parent_scope.root_key=parent_tree.root_key"
    " AND parent_scope.scope_id=parent_tree.scope_id"
    // The unlinked file exactly as the pipeline holds it.
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5"
    " AND object.creation_evidence=?6 AND object.current_modified_100ns=?7 AND object.current_size=?8"
    " AND object.observed_usn IS ?11 AND object.journal_id IS ?12"
    " AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty'"
    " AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?13"
    " AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?14"
    " AND json_extract(object.current_placement,'$.stable_parent.kind')=?15"
    // Its observation, planned by the upload from that event.
    " AND journal.status='planned' AND journal.planned_operation_id=upload.operation_id"
    " AND EXISTS(SELECT 1 FROM json_each(upload.source_event_ids) AS listed WHERE listed.value=journal.event_id)"
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence AND journal.observed_size=object.current_size"
    " AND journal.observed_modified_100ns=object.current_modified_100ns"
    " AND journal.observed_usn IS object.observed_usn AND journal.observed_journal_id IS object.journal_id"
    // The snapshot the upload reads.
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5'" +
    upload_source_sql::snapshot_records_object +
    // The create's echo, still waiting, of the checksum the upload promised.
    " AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file'"
    " AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL"
    " AND echo.expected_placement=object.current_placement AND echo.expected_size=object.current_size"
    " AND lower(echo.expected_fingerprint)=" +
    promised_upload_checksum_sql +
    " AND echo.response_state='pending' AND echo.echo_state='pending'"
    " AND upload.intent='upload_content' AND upload.executor_family='transfer'"
    " AND json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create')=1" +
    queued_attempt +
    " AND parent_tree.kind='folder' AND parent_tree.tombstone=0 AND (" + root_anchor_parent + " OR" +
    directory_parent + ")";

// Continuity through a replaced file the object directly took over, standing
// exactly where the link left it: the same save of the same base.
constexpr auto same_save_as_object = upload_source_sql::predecessor_same_save;
constexpr auto direct_predecessor =
    " EXISTS(SELECT 1 FROM local_replacement_lanes AS lane JOIN local_objects AS predecessor"
    " ON predecessor.root_key=lane.root_key AND predecessor.local_object_id=lane.old_local_object_id"
    " WHERE lane.root_key=object.root_key AND lane.new_local_object_id=object.local_object_id"
    " AND predecessor.lifecycle='replaced' AND predecessor.kind='file'"
    " AND predecessor.platform_key=link.platform_local_identity"
    " AND predecessor.platform_identity_generation=link.identity_generation"
    " AND predecessor.observed_usn=link.last_validated_usn" +
    same_save_as_object + sql::ConstText(")");

// The object's lineage, new side to old, 16 lanes back at most.
constexpr sql::ConstText lineage_head =
    " EXISTS(WITH RECURSIVE lineage(local_object_id,depth) AS (SELECT object.local_object_id,0 UNION ALL"
    " SELECT lane.old_local_object_id,lineage.depth+1 FROM local_replacement_lanes AS lane"
    " JOIN lineage ON lane.root_key=object.root_key AND lane.new_local_object_id=lineage.local_object_id"
    " WHERE lineage.depth<16)"
    " SELECT 1 FROM lineage JOIN local_objects AS predecessor ON predecessor.root_key=object.root_key"
    " AND predecessor.local_object_id=lineage.local_object_id"
    " JOIN local_replacement_bind_obligations AS obligation ON obligation.root_key=predecessor.root_key"
    " AND obligation.new_local_object_id=predecessor.local_object_id"
    " AND obligation.new_platform_key=predecessor.platform_key"
    " AND obligation.new_identity_generation=predecessor.platform_identity_generation"
    " WHERE lineage.depth>0 AND predecessor.lifecycle='replaced' AND predecessor.kind='file'" +
    same_save_as_object +
    sql::ConstText(" AND obligation.state='superseded' AND obligation.item_id=object.linked_item_id"
                   " AND obligation.scope_id=object.linked_scope_id"
                   " AND obligation.echo_revision=object.base_remote_revision");

// An ancestor bound by a superseded obligation whose old side is the link.
constexpr auto lineage_bind = lineage_head +
                              " AND obligation.old_platform_key=link.platform_local_identity"
                              " AND obligation.old_identity_generation=link.identity_generation"
                              " AND obligation.old_validated_usn=link.last_validated_usn)";

// The same, with the obligation's old file standing for the link's side.
constexpr auto bound_lineage = lineage_head +
                               " AND EXISTS(SELECT 1 FROM local_objects AS old_side"
                               " WHERE old_side.root_key=obligation.root_key"
                               " AND old_side.local_object_id=obligation.old_local_object_id"
                               " AND old_side.lifecycle='replaced' AND old_side.kind='file'"
                               " AND old_side.platform_key=link.platform_local_identity"
                               " AND old_side.platform_identity_generation=link.identity_generation"
                               " AND old_side.linked_item_id=object.linked_item_id"
                               " AND old_side.linked_scope_id=object.linked_scope_id"
                               " AND old_side.current_placement=object.current_placement))";

// A linked file whose content update the link, runtime state and tree still
// allow.
constexpr auto linked_source =
    " (?15<>0 AND object.linked_item_id IS NOT NULL AND object.linked_scope_id IS NOT NULL"
    " AND entry.kind IN ('content_modified','created')"
    " AND EXISTS(SELECT 1 FROM platform_item_links AS link"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=link.root_key AND runtime.item_id=link.item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " WHERE link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " AND (?17<>0 OR link.identity_generation=object.platform_identity_generation OR" +
    direct_predecessor + " OR" + lineage_bind +
    ")"
    " AND link.link_state='present' AND link.last_validated_usn>0 AND link.last_validated_usn<=object.observed_usn"
    " AND runtime.scope_id=link.scope_id AND runtime.platform_identity_generation=link.identity_generation"
    " AND runtime.placeholder_presence='present'"
    " AND (runtime.local_mutation_state='clean' OR (runtime.local_mutation_state='dirty'"
    " AND EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS settled WHERE settled.root_key=link.root_key"
    " AND settled.item_id=link.item_id AND settled.state='superseded'"
    " AND settled.old_platform_key=link.platform_local_identity"
    " AND settled.old_identity_generation=link.identity_generation)))"
    " AND runtime.conflict_state='none' AND runtime.applied_revision=tree.revision"
    " AND tree.scope_id=link.scope_id AND tree.kind='file' AND tree.tombstone=0"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS open_bind"
    " WHERE open_bind.root_key=link.root_key"
    " AND open_bind.item_id=link.item_id AND open_bind.state IN ('pending','blocked'))"
    " AND (?17<>0 OR link.platform_local_identity=object.platform_key OR" +
    direct_predecessor + " OR" + bound_lineage + ")))";

constexpr auto upload_source_observation_text =
    "SELECT (SELECT active_authority_generation FROM root_authority_state WHERE root_key=?16),"
    "EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id AND entry.event_id=?4 AND entry.sequence=?3"
    " LEFT JOIN sync_scopes AS scope ON scope.root_key=object.root_key AND scope.scope_id=object.linked_scope_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.local_change_sequence=?3"
    " AND object.last_event_id=?4 AND object.platform_key=?5 AND object.platform_identity_generation=?6"
    " AND object.creation_evidence=?7 AND object.current_size=?8 AND object.current_modified_100ns=?9"
    " AND object.journal_id IS ?10 AND object.observed_usn IS ?11"
    " AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty'"
    " AND (object.linked_scope_id IS NULL OR scope.role IN ('owner','collaborator'))"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?12"
    " AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?13"
    " AND json_extract(object.current_placement,'$.stable_parent.kind')=?14"
    // The observation saw the file exactly as it is.
    " AND entry.observed_platform_key=?5 AND entry.observed_generation=?6"
    " AND entry.observed_creation_evidence=?7 AND entry.observed_size=?8 AND entry.observed_modified_100ns=?9"
    " AND entry.observed_journal_id IS ?10 AND entry.observed_usn IS ?11"
    " AND entry.after_placement=object.current_placement"
    // Unplanned, or planned by a linked content update plan of the file's item.
    " AND ((entry.status IN ('pending','coalesced') AND entry.planned_operation_id IS NULL)"
    " OR (entry.kind IN ('created','content_modified') AND entry.status='planned'"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS source_plan WHERE source_plan.root_key=entry.root_key"
    " AND source_plan.operation_id=entry.planned_operation_id AND source_plan.intent='reconcile_local_observation'"
    " AND json_extract(source_plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content'"
    " AND json_extract(source_plan.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked'"
    " AND json_extract(source_plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')"
    "=object.linked_item_id)))"
    " AND ((object.linked_item_id IS NULL AND NOT EXISTS(SELECT 1 FROM platform_item_links AS named"
    " WHERE named.root_key=object.root_key AND named.platform_local_identity=object.platform_key)) OR" +
    linked_source +
    ")"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=object.root_key"
    " AND newer.local_object_id=object.local_object_id AND newer.sequence>entry.sequence))";

sql::Result<UnstartedUnlinkedCreateUpload> read_unstarted_unlinked_create_upload(const sql::Row& row) {
  UnstartedUnlinkedCreateUpload r;
  return sql::RowColumns(row)(r.payload)(r.parent_item_id)(r.client_mutation_id).finish(std::move(r));
}

sql::Result<UploadSourceCertification> read_upload_source_certification(const sql::Row& row) {
  UploadSourceCertification r;
  return sql::RowColumns(row)(r.active_authority_generation)(r.certified).finish(std::move(r));
}

}  // namespace

namespace upload_source_sql {
const std::string_view unstarted_unlinked_create_upload = unstarted_unlinked_create_upload_text;
const std::string_view upload_source_observation = upload_source_observation_text;
}  // namespace upload_source_sql

std::expected<std::optional<UnstartedUnlinkedCreateUpload>, StoreError> find_unstarted_unlinked_create_upload(
    StateStore& store, const RootKey& root_key, const UploadSourceFile& file, const UploadParentFolder& parent) {
  auto row = sql::optional_row(store.connection().query_single_row(
      upload_source_sql::unstarted_unlinked_create_upload,
      {root_key.view(), file.local_object_id.bytes(), file.platform_key.bytes(), file.platform_identity_generation,
       file.local_change_sequence, file.creation_evidence, file.modified_100ns, file.size,
       parent.platform_key.bytes(), parent.creation_evidence, file.observed_usn, file.journal_id,
       file.stable_parent_key_hex, file.stable_parent_creation_100ns, file.stable_parent_kind},
      &read_unstarted_unlinked_create_upload, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

std::expected<UploadSourceCertification, StoreError> certify_upload_source_observation(
    StateStore& store, const RootKey& root_key, const UploadSourceObservationQuery& query) {
  const UploadSourceFile& f = query.file;
  auto row = store.connection().query_single_row(
      upload_source_sql::upload_source_observation,
      {root_key.view(), f.local_object_id.bytes(), f.local_change_sequence, query.last_event_id,
       f.platform_key.bytes(), f.platform_identity_generation, f.creation_evidence, f.size, f.modified_100ns,
       f.journal_id, f.observed_usn, f.stable_parent_key_hex, f.stable_parent_creation_100ns, f.stable_parent_kind,
       query.linked_update_allowed, root_key.view(), query.link_identity_relaxed},
      &read_upload_source_certification, sql::Caching::uncached);
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
