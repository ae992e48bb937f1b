#include "store/local_conflict_store/same_content_candidate_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view same_content_candidate_sql =
    "SELECT object.creation_evidence,object.current_modified_100ns,object.journal_id,object.observed_usn,"
    "object.current_placement,object.linked_item_id,object.linked_scope_id,tree.parent_item_id,tree.revision,"
    "tree.size,tree.content_hash,authority.active_authority_generation,"
    "json_array(hex(object.local_object_id),hex(object.platform_key),object.platform_identity_generation,"
    "object.creation_evidence,object.current_modified_100ns,object.current_size,hex(object.journal_id),"
    "object.observed_usn,object.local_change_sequence,object.current_placement,"
    "object.linked_item_id,object.linked_scope_id,object.base_remote_revision,object.base_content_version,"
    "object.base_content_size,object.base_fingerprint,"
    "journal.event_id,journal.kind,journal.status,journal.planned_operation_id,scope.role,scope.virtual_path,"
    "tree.parent_item_id,tree.name,tree.revision,tree.size,tree.content_hash,"
    "hex(link.link_token),link.identity_generation,hex(link.platform_local_identity),link.last_validated_usn,"
    "authority.active_authority_generation,echo.operation_id,state.conflict_state)"
    " FROM local_objects object"
    " JOIN local_observation_journal journal ON journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id AND journal.sequence=object.local_change_sequence"
    " AND journal.event_id=object.last_event_id"
    " JOIN sync_tree_items tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.scope_id=object.linked_scope_id"
    " JOIN sync_scopes scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN item_runtime_states state ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " AND state.scope_id=tree.scope_id"
    " JOIN platform_item_links link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.scope_id=tree.scope_id"
    " JOIN root_authority_state authority ON authority.root_key=object.root_key"
    " JOIN mutation_echo_expectations echo ON echo.root_key=tree.root_key AND echo.expected_item_id=tree.item_id"
    " JOIN operation_tasks upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id"
    " JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5 AND object.current_size=?6"
    " AND object.lifecycle='present' AND object.kind='file' AND object.dirty_state IN ('dirty','awaiting_remote_echo')"
    " AND (object.base_remote_revision<tree.revision OR object.base_content_version IS NULL)"
    " AND object.observed_usn>0 AND length(object.journal_id)=8 AND journal.source IN ('watcher_scan','initial_scan')"
    " AND journal.kind='content_modified'"
    " AND journal.status IN ('pending','coalesced','planned') AND journal.suppression_operation_id IS NULL"
    " AND journal.suppression_key IS NULL"
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence"
    " AND journal.observed_size=object.current_size"
    " AND journal.observed_modified_100ns=object.current_modified_100ns"
    " AND journal.observed_journal_id=object.journal_id"
    " AND journal.observed_usn=object.observed_usn"
    " AND journal.after_placement=object.current_placement"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal newer WHERE newer.root_key=object.root_key"
    " AND newer.local_object_id=object.local_object_id AND newer.sequence>journal.sequence)"
    " AND tree.kind='file' AND tree.tombstone=0 AND tree.revision>=0 AND tree.size>=0 AND length(tree.content_hash)=32"
    " AND tree.name=json_extract(object.current_placement,'$.component') AND scope.role IN ('owner','collaborator')"
    " AND state.remote_lifecycle='active' AND state.conflict_state='none' AND state.pending_remote_action='none'"
    " AND link.link_state='present' AND link.last_validated_usn>0 AND authority.active_authority_generation>0"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
    " AND echo.authority_generation=authority.active_authority_generation"
    " AND echo.expected_parent_item_id=tree.parent_item_id"
    " AND echo.expected_placement=object.current_placement"
    " AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision=tree.revision"
    " AND echo.expected_revision<tree.revision AND echo.expected_size=tree.size"
    " AND lower(echo.expected_fingerprint)=lower(tree.content_hash)"
    " AND upload.intent='upload_content'"
    " AND COALESCE(json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND json_type(upload.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL"
    " AND ((json_type(upload.payload,'$.payload.UploadContent.upload_mode_policy') IS NULL"
    " AND snapshot.size<32*1024*1024)"
    " OR (json_extract(upload.payload,'$.payload.UploadContent.upload_mode_policy')='above_500_mib'"
    " AND snapshot.size<500*1024*1024+1))"
    " AND snapshot.snapshot_state='stable' AND snapshot.size=echo.expected_size"
    " AND lower(hex(snapshot.checksum))=lower(echo.expected_fingerprint)"
    " ORDER BY echo.sequence DESC,echo.expected_revision DESC LIMIT 1";

sql::Result<SameContentCandidateRow> read_same_content_candidate(const sql::Row& row) {
  SameContentCandidateRow r;
  return sql::RowColumns(row)(r.creation_evidence)(r.current_modified_100ns)(r.journal_id)(r.observed_usn)(
             r.current_placement)(r.linked_item_id)(r.linked_scope_id)(r.tree_parent_item_id)(r.tree_revision)(
             r.tree_size)(r.tree_content_hash)(r.active_authority_generation)(r.facts)
      .finish(std::move(r));
}

}  // namespace

sql::Result<SameContentCandidateRow> load_same_content_candidate_row(sql::Connection& conn, const RootKey& root_key,
                                                                     const SameContentCandidateKey& key) {
  return conn.query_single_row(same_content_candidate_sql,
                               {root_key.view(), sql::blob(key.local_object_id.view()),
                                sql::blob(key.platform_key.view()), key.identity_generation,
                                key.local_change_sequence, key.current_size},
                               read_same_content_candidate, sql::Caching::uncached);
}

}  // namespace velmora::core
