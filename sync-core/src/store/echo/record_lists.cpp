#include "store/echo/record_lists.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_operation_kinds_sql =
    "SELECT echo.operation_id,echo.expected_mutation_kind FROM local_objects AS object"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 ORDER BY echo.sequence LIMIT 33";

constexpr std::string_view journal_event_states_sql =
    "SELECT local_object_id,sequence,status,planned_operation_id FROM local_observation_journal"
    " WHERE root_key=?1 AND event_id IN (SELECT value FROM json_each(?2)) ORDER BY sequence";

// The recursion adds each item once (UNION), so a cycle in stored parents
// ends instead of looping.
constexpr std::string_view subtree_item_revisions_sql =
    "WITH RECURSIVE subtree(item_id) AS (SELECT item_id FROM sync_tree_items WHERE root_key=?1 AND item_id=?2"
    " UNION SELECT child.item_id FROM sync_tree_items AS child JOIN subtree ON child.parent_item_id=subtree.item_id"
    " WHERE child.root_key=?1)"
    " SELECT tree.item_id,tree.revision,tree.modified_unix_ms,tree.tombstone FROM sync_tree_items AS tree"
    " WHERE tree.root_key=?1 AND tree.item_id IN (SELECT item_id FROM subtree) AND (?3 IS NULL OR tree.item_id>?3)"
    " ORDER BY tree.item_id LIMIT 128";

constexpr std::string_view replacement_base_matches_sql =
    "SELECT object.local_object_id,COALESCE(successor.base_remote_revision=object.base_remote_revision"
    " AND successor.base_content_version=object.base_content_version"
    " AND successor.base_content_size=object.base_content_size"
    " AND successor.base_fingerprint=object.base_fingerprint,0)"
    " FROM local_objects AS object"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=object.root_key"
    " AND lane.old_local_object_id=object.local_object_id"
    " JOIN local_objects AS successor ON successor.root_key=lane.root_key"
    " AND successor.local_object_id=lane.new_local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.kind='file' AND object.lifecycle='replaced' AND object.dirty_state='dirty'"
    " AND proposal.proposal_kind='rename' AND proposal.decision_state='accepted'"
    " AND proposal.completion_state='completed' AND proposal.sequence=object.local_change_sequence+1"
    " AND proposal.source_placement=object.current_placement AND proposal.operation_id IS NULL"
    " AND proposal.sealed_upload_operation_id IS NULL"
    " AND successor.kind='file' AND successor.platform_key<>object.platform_key"
    " AND successor.linked_item_id=object.linked_item_id AND successor.linked_scope_id=object.linked_scope_id"
    " AND successor.current_placement=object.current_placement AND successor.journal_id=object.journal_id"
    " LIMIT 2";

constexpr std::string_view pending_rename_proposals_sql =
    "SELECT object.local_object_id,object.platform_identity_generation,object.creation_evidence,"
    "object.linked_item_id,object.linked_scope_id,proposal.source_placement,proposal.destination_placement,"
    "object.local_change_sequence,object.journal_id,object.observed_usn,proposal.proposal_id"
    " FROM local_objects AS object JOIN preoperation_proposals AS proposal ON proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id IS NOT NULL"
    " AND object.linked_scope_id IS NOT NULL AND proposal.proposal_kind='rename'"
    " AND proposal.decision_state='accepted' AND proposal.completion_state='pending'"
    " AND proposal.operation_id IS NULL AND proposal.sealed_upload_operation_id IS NULL"
    " AND proposal.sealed_upload_attempt_number IS NULL AND proposal.sequence=object.local_change_sequence+1"
    " AND proposal.source_placement=object.current_placement LIMIT 2";

constexpr std::string_view supersession_plan_tasks_sql =
    "SELECT operation_id,source_event_ids,payload FROM operation_tasks WHERE root_key=?1"
    " AND intent='reconcile_local_observation'"
    " AND json_extract(payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')=?2"
    " ORDER BY operation_id LIMIT 2";

constexpr std::string_view file_update_echo_bind_targets_sql =
    "SELECT echo.operation_id,bind.new_local_object_id,echo.sequence,echo.authoritative_echo_revision,"
    "receipt.content_version FROM local_replacement_bind_obligations AS bind"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=bind.root_key"
    " AND lane.old_local_object_id=bind.old_local_object_id AND lane.new_local_object_id=bind.new_local_object_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key"
    " AND echo.operation_id=bind.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " WHERE bind.root_key=?1 AND bind.old_local_object_id=?2 AND bind.item_id=?3 AND bind.state='completed'"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?3 AND echo.expected_placement=?4"
    " AND echo.expected_revision=?5 AND echo.authoritative_echo_revision>?5 AND echo.echo_state='echoed'"
    " AND receipt.state='reconciled' LIMIT 2";

// Stable parent keys are stored as lower-case hex in the placement text.
constexpr std::string_view tree_name_candidates_sql =
    "SELECT tree.item_id,tree.scope_id,tree.parent_item_id,tree.name,tree.revision,tree.modified_unix_ms,"
    "tree.owner_id,tree.size,tree.content_hash FROM sync_tree_items AS tree"
    " WHERE tree.root_key=?1 AND tree.name=?2 AND tree.kind='file' AND tree.tombstone=0"
    " AND EXISTS(SELECT 1 FROM temp.local_conflict_targeted_witnesses AS witness"
    " WHERE witness.root_key=?1 AND witness.collision_key=?3"
    " AND CASE json_extract(witness.placement,'$.stable_parent.kind')"
    " WHEN 'root_anchor' THEN EXISTS(SELECT 1 FROM scope_root_identities AS identity"
    " JOIN sync_scopes AS scope ON scope.root_key=identity.root_key AND scope.scope_id=identity.scope_id"
    " JOIN root_authority_state AS state ON state.root_key=identity.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=state.root_key"
    " AND generation.authority_generation=state.active_authority_generation"
    " WHERE identity.root_key=?1 AND identity.scope_id=tree.scope_id AND identity.item_id=tree.parent_item_id"
    " AND scope.virtual_path='/'"
    " AND lower(hex(generation.root_directory_identity))=json_extract(witness.placement,'$.stable_parent.platform_key'))"
    " WHEN 'platform_directory' THEN EXISTS(SELECT 1 FROM local_objects AS parent"
    " WHERE parent.root_key=?1 AND parent.linked_item_id=tree.parent_item_id AND parent.linked_scope_id=tree.scope_id"
    " AND parent.kind='folder' AND parent.lifecycle='present'"
    " AND lower(hex(parent.platform_key))=json_extract(witness.placement,'$.stable_parent.platform_key')"
    " AND parent.creation_evidence=json_extract(witness.placement,'$.stable_parent.creation_100ns'))"
    " ELSE 0 END)"
    " ORDER BY tree.item_id LIMIT 2";

}  // namespace

sql::Result<EchoOperationKind> map_echo_operation_kind(const sql::Row& row) {
  EchoOperationKind r;
  return sql::RowColumns(row)(r.operation_id)(r.expected_mutation_kind).finish(std::move(r));
}

sql::Result<std::vector<EchoOperationKind>> list_echo_operation_kinds(sql::Connection& conn, const RootKey& root_key,
                                                                      const LocalObjectId& local_object_id) {
  return conn.query_rows(echo_operation_kinds_sql, {root_key.view(), local_object_id.bytes()},
                         map_echo_operation_kind);
}

sql::Result<JournalEventState> map_journal_event_state(const sql::Row& row) {
  JournalEventState r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.status)(r.planned_operation_id).finish(std::move(r));
}

sql::Result<std::vector<JournalEventState>> list_journal_event_states(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view event_ids_json) {
  return conn.query_rows(journal_event_states_sql, {root_key.view(), event_ids_json}, map_journal_event_state);
}

sql::Result<SubtreeItemRevision> map_subtree_item_revision(const sql::Row& row) {
  SubtreeItemRevision r;
  return sql::RowColumns(row)(r.item_id)(r.revision)(r.modified_unix_ms)(r.tombstone).finish(std::move(r));
}

sql::Result<std::vector<SubtreeItemRevision>> list_subtree_item_revisions(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          const std::optional<std::string>& after) {
  return conn.query_rows(subtree_item_revisions_sql, {root_key.view(), item_id, after}, map_subtree_item_revision);
}

sql::Result<ReplacementBaseMatch> map_replacement_base_match(const sql::Row& row) {
  ReplacementBaseMatch r;
  return sql::RowColumns(row)(r.local_object_id)(r.same_base).finish(std::move(r));
}

sql::Result<std::vector<ReplacementBaseMatch>> list_replacement_base_matches(sql::Connection& conn,
                                                                            const RootKey& root_key,
                                                                            const PlatformKey& platform_key,
                                                                            std::int64_t creation_evidence) {
  return conn.query_rows(replacement_base_matches_sql, {root_key.view(), platform_key.bytes(), creation_evidence},
                         map_replacement_base_match);
}

sql::Result<PendingRenameProposalRow> map_pending_rename_proposal_row(const sql::Row& row) {
  PendingRenameProposalRow r;
  sql::RowColumns c(row);
  c(r.local_object_id)(r.platform_identity_generation)(r.creation_evidence)(r.linked_item_id)(r.linked_scope_id);
  c(r.source_placement)(r.destination_placement)(r.local_change_sequence)(r.journal_id)(r.observed_usn);
  c(r.proposal_id);
  return c.finish(std::move(r));
}

sql::Result<std::vector<PendingRenameProposalRow>> list_pending_rename_proposals(sql::Connection& conn,
                                                                                const RootKey& root_key,
                                                                                const PlatformKey& platform_key,
                                                                                std::int64_t creation_evidence) {
  return conn.query_rows(pending_rename_proposals_sql, {root_key.view(), platform_key.bytes(), creation_evidence},
                         map_pending_rename_proposal_row);
}

sql::Result<SupersessionPlanTaskRow> map_supersession_plan_task_row(const sql::Row& row) {
  SupersessionPlanTaskRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.payload).finish(std::move(r));
}

sql::Result<std::vector<SupersessionPlanTaskRow>> list_supersession_plan_tasks(sql::Connection& conn,
                                                                              const RootKey& root_key,
                                                                              std::string_view source_operation_id) {
  return conn.query_rows(supersession_plan_tasks_sql, {root_key.view(), source_operation_id},
                         map_supersession_plan_task_row);
}

sql::Result<FileUpdateEchoBindTarget> map_file_update_echo_bind_target(const sql::Row& row) {
  FileUpdateEchoBindTarget r;
  return sql::RowColumns(row)(r.operation_id)(r.new_local_object_id)(r.sequence)(r.authoritative_echo_revision)(
             r.content_version)
      .finish(std::move(r));
}

sql::Result<std::vector<FileUpdateEchoBindTarget>> list_file_update_echo_bind_targets(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& old_local_object_id, std::string_view item_id,
    std::string_view placement, std::int64_t revision) {
  return conn.query_rows(file_update_echo_bind_targets_sql,
                         {root_key.view(), old_local_object_id.bytes(), item_id, placement, revision},
                         map_file_update_echo_bind_target);
}

sql::Result<TreeNameCandidate> map_tree_name_candidate(const sql::Row& row) {
  TreeNameCandidate r;
  return sql::RowColumns(row)(r.item_id)(r.scope_id)(r.parent_item_id)(r.name)(r.revision)(r.modified_unix_ms)(
             r.owner_id)(r.size)(r.content_hash)
      .finish(std::move(r));
}

sql::Result<std::vector<TreeNameCandidate>> list_tree_name_candidates(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view name,
                                                                      std::string_view collision_key) {
  return conn.query_rows(tree_name_candidates_sql, {root_key.view(), name, collision_key}, map_tree_name_candidate);
}

}  // namespace velmora::core
