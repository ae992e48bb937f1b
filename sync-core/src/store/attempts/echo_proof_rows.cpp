#include "store/attempts/echo_proof_rows.h"

#include <utility>

#include "store/db/row_columns.h"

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

constexpr std::string_view create_echo_snapshot_sql =
    "SELECT create_echo.expected_fingerprint,create_echo.expected_size,snapshot.checksum,"
    "snapshot.platform_identity_generation,snapshot.platform_key,snapshot.size,snapshot.creation_evidence,"
    "snapshot.journal_id,snapshot.observed_usn,snapshot.snapshot_state"
    " FROM mutation_echo_expectations AS create_echo"
    " JOIN local_objects AS object ON object.root_key=create_echo.root_key"
    " AND object.local_object_id=create_echo.local_object_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key"
    " AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=?4"
    " AND snapshot.snapshot_state='stable' AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.size=object.current_size AND snapshot.creation_evidence=object.creation_evidence"
    " AND snapshot.journal_id IS object.journal_id AND snapshot.observed_usn IS object.observed_usn"
    " WHERE create_echo.root_key=?1 AND create_echo.operation_id=?2 AND create_echo.local_object_id=?3"
    " AND create_echo.expected_mutation_kind='file_create' AND create_echo.echo_state='echoed'"
    " AND create_echo.expected_fingerprint IS NOT NULL AND create_echo.expected_size IS NOT NULL";

}  // namespace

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
  return conn.query_single_row(create_echo_snapshot_sql,
                               {root_key, echo_operation_id, sql::blob(local_object_id), snapshot_sequence},
                               map_create_echo_snapshot_row, sql::Caching::uncached);
}

}  // namespace velmora::core
