#include "store/attempts/echo_proof_rows.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view content_update_upload_sql =
    "SELECT task.operation_id,echo.expected_revision FROM local_observation_journal AS journal "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=journal.root_key "
    "AND dependency.depends_on_operation_id=?2 "
    "JOIN operation_tasks AS task ON task.root_key=dependency.root_key AND task.operation_id=dependency.operation_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=task.root_key AND echo.operation_id=task.operation_id "
    "WHERE journal.root_key=?1 AND journal.local_object_id=?3 AND journal.sequence=?4 "
    "AND journal.planned_operation_id=?2 AND journal.source IN ('watcher_scan','initial_scan') "
    "AND journal.kind='content_modified' AND journal.status='settled' "
    "AND task.intent='upload_content' AND task.executor_family='transfer' "
    "AND json_array_length(task.source_event_ids)=1 AND json_extract(task.source_event_ids,'$[0]')=journal.event_id "
    "AND echo.local_object_id=?3 AND echo.sequence=?4 AND echo.expected_mutation_kind='file_update' "
    "AND echo.expected_item_kind='file' AND echo.expected_item_id=?5";

// ?1 root, ?2 item, ?3 file update, ?4 relaxed (1) or not (0), ?5 conflict.
constexpr std::string_view replacement_bind_tree_sql =
    "SELECT bind.echo_revision,bind.logical_size,bind.fingerprint,tree.revision,tree.size,tree.content_hash,"
    "tree.name,tree.parent_item_id FROM local_replacement_bind_obligations AS bind "
    "JOIN local_objects AS successor ON successor.root_key=bind.root_key "
    "AND successor.local_object_id=bind.new_local_object_id "
    "JOIN local_objects AS predecessor ON predecessor.root_key=bind.root_key "
    "AND predecessor.local_object_id=bind.old_local_object_id "
    "JOIN local_replacement_lanes AS lane ON lane.root_key=bind.root_key "
    "AND lane.old_local_object_id=bind.old_local_object_id AND lane.new_local_object_id=bind.new_local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=bind.root_key AND link.item_id=bind.item_id "
    "JOIN item_runtime_states AS state ON state.root_key=bind.root_key AND state.item_id=bind.item_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key "
    "AND echo.operation_id=bind.file_update_operation_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=bind.root_key "
    "AND receipt.operation_id=bind.file_update_operation_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=bind.root_key "
    "AND snapshot.local_object_id=bind.new_local_object_id AND snapshot.sequence=bind.local_sequence "
    "JOIN sync_tree_items AS tree ON tree.root_key=bind.root_key AND tree.item_id=bind.item_id "
    "WHERE bind.root_key=?1 AND bind.item_id=?2 AND bind.file_update_operation_id=?3 "
    "AND (bind.state='pending' OR (?4=1 AND bind.state='blocked')) "
    "AND (?4=1 OR bind.authority_generation=(SELECT active_authority_generation FROM root_authority_state "
    "WHERE root_key=?1)) "
    "AND successor.kind='file' AND successor.lifecycle='present' AND successor.dirty_state='dirty' "
    "AND successor.platform_key=bind.new_platform_key "
    "AND successor.platform_identity_generation=bind.new_identity_generation "
    "AND successor.creation_evidence=bind.creation_evidence AND successor.journal_id=bind.journal_id "
    "AND successor.observed_usn=bind.expected_usn AND successor.local_change_sequence=bind.local_sequence "
    "AND successor.current_placement=predecessor.current_placement "
    "AND predecessor.kind='file' AND predecessor.lifecycle='replaced' "
    "AND predecessor.platform_key=bind.old_platform_key "
    "AND predecessor.platform_identity_generation=bind.old_identity_generation "
    "AND link.link_state='present' AND link.platform_local_identity=bind.old_platform_key "
    "AND link.identity_generation=bind.old_identity_generation "
    "AND state.local_mutation_state='dirty' AND state.local_change_sequence=bind.local_sequence "
    "AND state.base_revision=bind.echo_revision AND state.base_content_version=receipt.content_version "
    "AND (state.content_version IS NULL OR state.content_presence='resident') "
    "AND echo.expected_mutation_kind='file_update' AND echo.echo_state='echoed' AND echo.response_state='responded' "
    "AND echo.authoritative_echo_revision=bind.echo_revision AND echo.expected_size=bind.logical_size "
    "AND lower(echo.expected_fingerprint)=lower(hex(bind.fingerprint)) "
    "AND receipt.state='reconciled' AND receipt.authoritative_echo_revision=bind.echo_revision "
    "AND snapshot.snapshot_state='stable' AND snapshot.size=bind.logical_size AND snapshot.checksum=bind.fingerprint "
    "AND snapshot.platform_key=bind.new_platform_key "
    "AND snapshot.platform_identity_generation=bind.new_identity_generation "
    "AND tree.tombstone=0 AND tree.kind='file' AND tree.scope_id=bind.scope_id "
    "AND tree.parent_item_id IS echo.expected_parent_item_id "
    "AND tree.name=json_extract(echo.expected_placement,'$.component') "
    "AND tree.size IS NOT NULL AND tree.content_hash IS NOT NULL "
    "AND ((tree.revision=bind.echo_revision AND tree.size=bind.logical_size "
    "AND lower(tree.content_hash)=lower(hex(bind.fingerprint)) AND state.pending_remote_action='none' "
    "AND state.pending_revision IS NULL AND state.conflict_state='none' "
    "AND NOT EXISTS(SELECT 1 FROM conflict_records AS open WHERE open.root_key=bind.root_key "
    "AND open.conflict_id=?5 AND open.item_id=bind.item_id AND open.conflict_state<>'resolved')) "
    "OR (tree.revision>bind.echo_revision AND (tree.size<>bind.logical_size "
    "OR lower(tree.content_hash)<>lower(hex(bind.fingerprint))) AND state.pending_remote_action='content' "
    "AND state.pending_revision=tree.revision "
    "AND ((state.conflict_state='none' AND NOT EXISTS(SELECT 1 FROM conflict_records AS open "
    "WHERE open.root_key=bind.root_key AND open.conflict_id=?5 AND open.item_id=bind.item_id "
    "AND open.conflict_state<>'resolved')) "
    "OR (?4=1 AND EXISTS(SELECT 1 FROM conflict_records AS open WHERE open.root_key=bind.root_key "
    "AND open.conflict_id=?5 AND open.item_id=bind.item_id AND open.conflict_state<>'resolved' "
    "AND ((open.conflict_kind='unique_content' AND open.frozen_local_sequence=bind.local_sequence "
    "AND open.base_revision=bind.echo_revision) OR (open.conflict_kind='collision_deferred' "
    "AND open.conflict_state='detected' AND open.active_tail_generation IS NULL "
    "AND open.preservation_operation_id IS NULL AND open.apply_operation_id IS NULL "
    "AND open.upload_operation_id IS NULL))))))) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=bind.root_key "
    "AND later.local_object_id=bind.new_local_object_id AND later.sequence>bind.local_sequence)";

}  // namespace

sql::Result<ReplacementBindTreeRow> map_replacement_bind_tree_row(const sql::Row& row) {
  ReplacementBindTreeRow r;
  return sql::RowColumns(row)(r.echo_revision)(r.logical_size)(r.fingerprint)(r.tree_revision)(r.tree_size)(
             r.tree_content_hash)(r.tree_name)(r.tree_parent_item_id)
      .finish(std::move(r));
}

sql::Result<ReplacementBindTreeRow> read_replacement_bind_tree_row(sql::Connection& conn,
                                                                   const ReplacementBindTreeKey& key) {
  return conn.query_single_row(replacement_bind_tree_sql,
                               {key.root_key, key.item_id, key.file_update_operation_id,
                                static_cast<std::int64_t>(key.relaxed ? 1 : 0), key.conflict_id},
                               map_replacement_bind_tree_row, sql::Caching::uncached);
}

sql::Result<ContentUpdateUploadPair> map_content_update_upload_pair(const sql::Row& row) {
  ContentUpdateUploadPair r;
  return sql::RowColumns(row)(r.operation_id)(r.expected_revision).finish(std::move(r));
}

sql::Result<ContentUpdateUploadPair> read_content_update_upload_pair(sql::Connection& conn,
                                                                     const ContentUpdateUploadKey& key) {
  return conn.query_single_row(
      content_update_upload_sql,
      {key.root_key, key.planning_operation_id, sql::blob(key.local_object_id), key.sequence, key.item_id},
      map_content_update_upload_pair, sql::Caching::uncached);
}

sql::Result<CreateEchoSnapshotRow> map_create_echo_snapshot_row(const sql::Row& row) {
  CreateEchoSnapshotRow r;
  return sql::RowColumns(row)(r.expected_fingerprint)(r.expected_size)(r.checksum)(r.platform_identity_generation)(
             r.platform_key)(r.size)(r.creation_evidence)(r.journal_id)(r.observed_usn)(r.snapshot_state)
      .finish(std::move(r));
}

sql::Result<CreateEchoSnapshotRow> read_create_echo_snapshot_row(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view echo_operation_id,
                                                                 std::span<const std::uint8_t> local_object_id,
                                                                 std::int64_t snapshot_sequence) {
  return conn.query_single_row(echo_read_sql::load_create_echo_snapshot_facts,
                               {root_key, echo_operation_id, sql::blob(local_object_id), snapshot_sequence},
                               map_create_echo_snapshot_row, sql::Caching::uncached);
}

}  // namespace velmora::core
