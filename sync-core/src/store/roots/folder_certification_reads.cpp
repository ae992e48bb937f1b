#include "store/roots/folder_certification_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

sql::Result<std::string> read_operation_id(const sql::Row& row) { return row.text(0); }

sql::Result<PresentFolderLink> read_present_folder_link(const sql::Row& row) {
  PresentFolderLink r;
  return sql::RowColumns(row)(r.link_token)(r.identity_generation).finish(std::move(r));
}

sql::Result<LocalConflictSourceRow> read_source_row(const sql::Row& row) {
  LocalConflictSourceRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.platform_key)(r.identity_generation)(r.sequence)(
             r.creation_evidence)(r.modified_100ns)(r.size)(r.journal_id)(r.usn)(r.placement)(
             r.frozen_base_revision)(r.frozen_base_version)(r.frozen_base_fingerprint)
      .finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<std::string>> find_unstarted_remote_apply_task(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          std::string_view scope_id,
                                                                          std::int64_t expected_revision) {
  return sql::optional_row(conn.query_single_row(folder_certification_sql::unstarted_remote_apply_task,
                                                 {root_key.view(), item_id, scope_id, expected_revision},
                                                 &read_operation_id));
}

sql::Result<std::optional<PresentFolderLink>> find_present_folder_link(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       const PlatformKey& platform_key,
                                                                       std::int64_t creation_evidence,
                                                                       std::string_view scope_id) {
  return sql::optional_row(conn.query_single_row(folder_certification_sql::present_folder_link,
                                                 {root_key.view(), platform_key.bytes(), creation_evidence, scope_id},
                                                 &read_present_folder_link));
}

sql::Result<bool> root_generation_matches_scope_anchor(sql::Connection& conn, const RootKey& root_key,
                                                       std::int64_t authority_generation,
                                                       std::span<const std::uint8_t> root_tag,
                                                       std::string_view scope_id,
                                                       std::span<const std::uint8_t> root_directory_identity) {
  auto exists = conn.query_i64(folder_certification_sql::generation_matches_scope_anchor,
                               {root_key.view(), authority_generation, sql::blob(root_tag), scope_id,
                                sql::blob(root_directory_identity)});
  if (!exists) return std::unexpected(std::move(exists.error()));
  return *exists != 0;
}

sql::Result<std::optional<LocalConflictSourceRow>> read_local_conflict_source_row(
    sql::Connection& conn, const RootKey& root_key, std::string_view conflict_id, std::int64_t generation,
    const LocalObjectId& local_object_id) {
  return sql::optional_row(conn.query_single_row(folder_certification_sql::local_conflict_source,
                                                 {root_key.view(), conflict_id, generation, local_object_id.bytes()},
                                                 &read_source_row));
}

}  // namespace velmora::core
