#include "store/operation_tasks/local_object_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

template <class T, class Read>
sql::Result<std::optional<T>> first_row(sql::Connection& conn, std::string_view statement, sql::Params params,
                                        Read read) {
  return sql::optional_row(conn.query_single_row(statement, params, read, sql::Caching::uncached));
}

constexpr std::string_view linked_file_baseline_sql =
    "SELECT object.local_object_id,object.observed_usn,link.last_validated_usn,object.base_remote_revision,"
    "object.base_content_size,object.base_fingerprint,object.base_content_version,runtime.base_revision,"
    "runtime.base_content_version,runtime.base_content_fingerprint FROM local_objects AS object "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=link.root_key AND runtime.item_id=link.item_id "
    "WHERE object.root_key=?1 AND object.linked_item_id=?2 AND object.lifecycle='present' "
    "AND object.dirty_state='clean' AND object.kind='file' AND object.linked_scope_id=runtime.scope_id "
    "AND object.platform_key=?4 AND link.platform_local_identity=?4 AND link.link_state='present' "
    "AND link.identity_generation=?3";

constexpr std::string_view linked_object_state_sql =
    "SELECT object.platform_key,object.platform_identity_generation,object.current_placement,object.current_size,"
    "object.kind,object.lifecycle,object.linked_item_id,object.linked_scope_id,object.dirty_state,"
    "object.local_change_sequence,tree.scope_id,tree.name,link.link_token,link.identity_generation,link.link_state,"
    "runtime.placeholder_presence,runtime.applied_revision,runtime.local_mutation_state,runtime.conflict_state "
    "FROM local_objects AS object JOIN sync_tree_items AS tree ON tree.root_key=object.root_key "
    "AND tree.item_id=object.linked_item_id AND tree.scope_id=object.linked_scope_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key "
    "AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND tree.tombstone=0 AND tree.revision=?3";

constexpr std::string_view pre_deletion_facts_sql =
    "SELECT lifecycle,dirty_state,platform_identity_generation,linked_item_id,linked_scope_id,base_remote_revision,"
    "base_content_version,base_fingerprint,current_placement FROM local_objects WHERE root_key=?1 "
    "AND local_object_id=?2";

// The observed facts are compared with plain equalities: an object without a
// journal id or USN never matches, as no proposal could have been accepted
// for it on facts the store does not hold.
constexpr std::string_view accepted_delete_proposal_sql =
    "SELECT proposal.proposal_id,proposal.event_id,object.local_change_sequence,proposal.sequence,"
    "object.kind='folder' FROM preoperation_proposals AS proposal "
    "JOIN local_objects AS object ON object.root_key=proposal.root_key "
    "AND object.local_object_id=proposal.local_object_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=proposal.root_key "
    "AND journal.event_id=proposal.event_id "
    "WHERE proposal.root_key=?1 AND proposal.local_object_id=?2 AND object.kind IN ('file','folder') "
    "AND object.lifecycle='present' AND object.dirty_state='clean' "
    "AND proposal.proposal_kind='delete' AND proposal.decision_state='accepted' "
    "AND proposal.completion_state='pending' AND proposal.operation_id IS NULL "
    "AND proposal.sealed_upload_operation_id IS NULL AND proposal.sealed_upload_attempt_number IS NULL "
    "AND proposal.source_placement=object.current_placement AND proposal.destination_placement IS NULL "
    "AND journal.local_object_id=object.local_object_id AND journal.sequence=proposal.sequence "
    "AND journal.source='cfapi' AND journal.kind='deleted' AND journal.status='pending' "
    "AND journal.planned_operation_id IS NULL AND journal.suppression_key IS NULL "
    "AND journal.suppression_operation_id IS NULL AND journal.before_placement=object.current_placement "
    "AND journal.after_placement IS NULL AND journal.observed_platform_key=object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence "
    "AND journal.observed_journal_id=object.journal_id AND journal.observed_usn=object.observed_usn "
    "AND journal.observed_size=object.current_size AND journal.observed_modified_100ns=object.current_modified_100ns "
    "AND journal.observed_usn>0 "
    "AND (object.kind='folder' OR NOT EXISTS(SELECT 1 FROM directory_delete_seals AS seal "
    "WHERE seal.root_key=proposal.root_key AND seal.proposal_id=proposal.proposal_id)) "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=object.root_key "
    "AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence>=proposal.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key "
    "AND echo.local_object_id=object.local_object_id "
    "AND (echo.sequence>=proposal.sequence OR echo.echo_state IN ('pending','conflicted'))) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN json_each(task.source_event_ids) AS listed "
    "WHERE task.root_key=proposal.root_key AND listed.value=proposal.event_id)";

constexpr std::string_view local_tree_entry_sql =
    "SELECT local_identity,kind,size,modified_unix_ms,missing,last_scan_id FROM local_tree_entries "
    "WHERE root_key=?1 AND relative_path=?2";

}  // namespace

sql::Result<std::optional<LinkedFileBaselineRow>> find_clean_linked_file_for_link(sql::Connection& conn,
                                                                               const RootKey& root_key,
                                                                               std::string_view linked_item_id,
                                                                               std::int64_t identity_generation,
                                                                               const PlatformKey& platform_key) {
  return first_row<LinkedFileBaselineRow>(
      conn, linked_file_baseline_sql, {root_key.view(), linked_item_id, identity_generation, platform_key.bytes()},
      [](const sql::Row& row) {
        LinkedFileBaselineRow r;
        return sql::RowColumns(row)(r.local_object_id)(r.observed_usn)(r.last_validated_usn)(
                   r.base_remote_revision)(r.base_content_size)(r.base_fingerprint)(r.base_content_version)(
                   r.runtime_base_revision)(r.runtime_base_content_version)(r.runtime_base_content_fingerprint)
            .finish(std::move(r));
      });
}

sql::Result<std::optional<LinkedObjectStateRow>> load_linked_object_with_item_state(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             const LocalObjectId& local_object_id,
                                                                             std::int64_t tree_revision) {
  return first_row<LinkedObjectStateRow>(
      conn, linked_object_state_sql, {root_key.view(), local_object_id.bytes(), tree_revision},
      [](const sql::Row& row) {
        LinkedObjectStateRow r;
        return sql::RowColumns(row)(r.platform_key)(r.platform_identity_generation)(r.current_placement)(
                   r.current_size)(r.kind)(r.lifecycle)(r.linked_item_id)(r.linked_scope_id)(r.dirty_state)(
                   r.local_change_sequence)(r.scope_id)(r.name)(r.link_token)(r.identity_generation)(r.link_state)(
                   r.placeholder_presence)(r.applied_revision)(r.local_mutation_state)(r.conflict_state)
            .finish(std::move(r));
      });
}

sql::Result<std::optional<PreDeletionFactsRow>> load_pre_deletion_facts_row(sql::Connection& conn,
                                                                           const RootKey& root_key,
                                                                           const LocalObjectId& local_object_id) {
  return first_row<PreDeletionFactsRow>(
      conn, pre_deletion_facts_sql, {root_key.view(), local_object_id.bytes()}, [](const sql::Row& row) {
        PreDeletionFactsRow r;
        return sql::RowColumns(row)(r.lifecycle)(r.dirty_state)(r.platform_identity_generation)(r.linked_item_id)(
                   r.linked_scope_id)(r.base_remote_revision)(r.base_content_version)(r.base_fingerprint)(
                   r.current_placement)
            .finish(std::move(r));
      });
}

sql::Result<std::optional<AcceptedDeleteProposalRow>> load_accepted_delete_proposal_row(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& local_object_id) {
  return first_row<AcceptedDeleteProposalRow>(
      conn, accepted_delete_proposal_sql, {root_key.view(), local_object_id.bytes()}, [](const sql::Row& row) {
        AcceptedDeleteProposalRow r;
        return sql::RowColumns(row)(r.proposal_id)(r.event_id)(r.local_change_sequence)(r.sequence)(r.is_folder)
            .finish(std::move(r));
      });
}

sql::Result<std::optional<LocalTreeEntryRow>> load_local_tree_entry_row(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       std::string_view relative_path) {
  return first_row<LocalTreeEntryRow>(conn, local_tree_entry_sql, {root_key.view(), relative_path},
                                      [](const sql::Row& row) {
                                        LocalTreeEntryRow r;
                                        return sql::RowColumns(row)(r.local_identity)(r.kind)(r.size)(
                                                   r.modified_unix_ms)(r.missing)(r.last_scan_id)
                                            .finish(std::move(r));
                                      });
}

}  // namespace velmora::core
