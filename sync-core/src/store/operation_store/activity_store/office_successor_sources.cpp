#include "store/operation_store/activity_store/office_successor_sources.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

constexpr std::string_view by_link_sql =
    "SELECT source.conflict_id,source.generation FROM local_conflict_sources AS source "
    "JOIN sync_tree_items AS tree ON tree.root_key=source.root_key AND tree.item_id=?3 "
    "WHERE source.root_key=?1 AND source.source_relationship='office_plain_successor' "
    "AND source.source_link_token=?2 AND json_extract(source.canonical_snapshot,'$.item_id')=?3 "
    "AND json_extract(source.canonical_snapshot,'$.revision')=?4 "
    "AND NOT EXISTS(SELECT 1 FROM local_conflict_sources AS earlier WHERE earlier.root_key=source.root_key "
    "AND earlier.conflict_id=source.conflict_id AND earlier.generation<source.generation "
    "AND earlier.canonical_snapshot=source.canonical_snapshot "
    "AND earlier.source_link_token=source.source_link_token) "
    "AND tree.tombstone=0 AND tree.revision>?4 "
    "AND tree.scope_id=json_extract(source.canonical_snapshot,'$.scope_id') "
    "ORDER BY source.conflict_id,source.generation LIMIT 2";

constexpr std::string_view by_object_sql =
    "SELECT source.conflict_id,source.generation FROM local_conflict_sources AS source "
    "JOIN conflict_records AS family ON family.root_key=source.root_key AND family.conflict_id=source.conflict_id "
    "JOIN local_objects AS object ON object.root_key=source.root_key "
    "AND object.local_object_id=source.local_object_id "
    "JOIN root_authority_state AS authority ON authority.root_key=source.root_key "
    "WHERE source.root_key=?1 AND source.local_object_id=?2 "
    "AND source.source_relationship='office_plain_successor' AND source.generation=family.active_tail_generation "
    "AND source.authority_generation=?4 AND authority.active_authority_generation=?4 "
    "AND family.conflict_state<>'resolved' "
    "AND source.phase IN ('awaiting_source','source_sealed','blocked','copy_durable') "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.local_change_sequence=?3 AND object.journal_id=source.journal_id "
    "AND object.observed_usn>=source.usn AND object.current_placement=source.placement "
    "AND object.base_remote_revision=source.frozen_base_revision "
    "AND object.base_content_version=source.frozen_base_version "
    "AND object.base_fingerprint=source.frozen_base_fingerprint "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=object.root_key "
    "AND lane.old_local_object_id=object.local_object_id) "
    "ORDER BY source.conflict_id LIMIT 2";

constexpr sql::ConstText completion_counts_head =
    "SELECT COALESCE(SUM(item_kind='file'),0),COALESCE(SUM(item_kind='folder'),0) FROM ";
constexpr auto completion_counts_text =
    completion_counts_head + "temp.completion_notification_files WHERE root_key=?1";
constexpr std::string_view completion_counts_sql = completion_counts_text;

}  // namespace

sql::Result<LocalConflictSourceReference> map_local_conflict_source_reference(const sql::Row& row) {
  LocalConflictSourceReference r;
  return sql::RowColumns(row)(r.conflict_id)(r.generation).finish(std::move(r));
}

sql::Result<std::vector<LocalConflictSourceReference>> collect_successor_sources_by_link(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> link_token,
    std::string_view item_id, std::int64_t revision) {
  return conn.query_rows(by_link_sql, {root_key, sql::blob(link_token), item_id, revision},
                         map_local_conflict_source_reference, sql::Caching::uncached);
}

sql::Result<std::vector<LocalConflictSourceReference>> collect_successor_sources_by_object(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> local_object_id,
    std::int64_t change_sequence, std::int64_t authority_generation) {
  return conn.query_rows(by_object_sql, {root_key, sql::blob(local_object_id), change_sequence, authority_generation},
                         map_local_conflict_source_reference, sql::Caching::uncached);
}

sql::Result<CompletionKindCounts> map_completion_kind_counts(const sql::Row& row) {
  CompletionKindCounts r;
  return sql::RowColumns(row)(r.file_count)(r.folder_count).finish(std::move(r));
}

sql::Result<CompletionKindCounts> read_completion_kind_counts(sql::Connection& conn, std::string_view root_key) {
  return conn.query_single_row(completion_counts_sql, {root_key}, map_completion_kind_counts,
                               sql::Caching::uncached);
}

}  // namespace velmora::core
