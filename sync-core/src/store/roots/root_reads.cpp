#include "store/roots/root_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

sql::Result<CollisionScanIds> scan_ids_of(const sql::Row& row) {
  CollisionScanIds ids;
  return sql::RowColumns(row)(ids.active_scan_id)(ids.pending_plan_scan_id).finish(std::move(ids));
}

sql::Result<StagingCollisionSummary> staging_summary_of(const sql::Row& row) {
  StagingCollisionSummary summary;
  return sql::RowColumns(row)(summary.entry_count)(summary.terminal_digest).finish(std::move(summary));
}

sql::Result<RootPlatformRow> root_platform_of(const sql::Row& row) {
  RootPlatformRow p;
  return sql::RowColumns(row)(p.platform)(p.registration_tag)(p.provider_registration_version).finish(std::move(p));
}

sql::Result<PlatformTagAndLinkToken> tag_and_token_of(const sql::Row& row) {
  PlatformTagAndLinkToken t;
  return sql::RowColumns(row)(t.registration_tag)(t.link_token).finish(std::move(t));
}

sql::Result<PlannedPlaceholderLink> planned_link_of(const sql::Row& row) {
  PlannedPlaceholderLink l;
  return sql::RowColumns(row)(l.registration_tag)(l.link_token)(l.identity_generation).finish(std::move(l));
}

sql::Result<RootAuthorityStateRow> authority_state_of(const sql::Row& row) {
  RootAuthorityStateRow r;
  return sql::RowColumns(row)(r.active_generation)(r.recovery_projection_revision).finish(std::move(r));
}

sql::Result<AuthorityGenerationBindings> bindings_of(const sql::Row& row) {
  AuthorityGenerationBindings b;
  return sql::RowColumns(row)(b.account_binding)(b.environment_binding)(b.root_directory_identity)(b.root_tag)(
             b.provider_version)
      .finish(std::move(b));
}

}  // namespace

sql::Result<std::optional<std::string>> load_active_collision_scan_id(sql::Connection& conn,
                                                                      std::string_view root_key) {
  return conn.query_single_row(root_read_sql::active_collision_scan_id, {root_key},
                               [](const sql::Row& row) { return row.opt_text(0); });
}

sql::Result<CollisionScanIds> load_collision_scan_ids(sql::Connection& conn, std::string_view root_key) {
  return conn.query_single_row(root_read_sql::collision_scan_ids, {root_key}, &scan_ids_of);
}

sql::Result<StagingCollisionSummary> load_staging_collision_summary(sql::Connection& conn, std::string_view root_key,
                                                                    std::string_view scan_id) {
  return conn.query_single_row(root_read_sql::staging_collision_summary, {root_key, scan_id}, &staging_summary_of);
}

sql::Result<std::string> load_scope_virtual_path(sql::Connection& conn, std::string_view root_key,
                                                 std::string_view scope_id) {
  return conn.query_single_row(root_read_sql::scope_virtual_path, {root_key, scope_id},
                               [](const sql::Row& row) { return row.text(0); });
}

sql::Result<std::optional<std::string>> find_scope_of_root_item(sql::Connection& conn, std::string_view root_key,
                                                                std::string_view item_id) {
  return sql::optional_row(conn.query_single_row(root_read_sql::scope_of_root_item, {root_key, item_id},
                                                 [](const sql::Row& row) { return row.text(0); }));
}

sql::Result<std::string> load_scope_root_item(sql::Connection& conn, std::string_view root_key,
                                              std::string_view scope_id) {
  return conn.query_single_row(root_read_sql::scope_root_item, {root_key, scope_id},
                               [](const sql::Row& row) { return row.text(0); });
}

sql::Result<std::optional<RootPlatformRow>> read_root_platform(sql::Connection& conn, std::string_view root_key) {
  return sql::optional_row(conn.query_single_row(root_read_sql::root_platform, {root_key}, &root_platform_of));
}

sql::Result<PlatformTagAndLinkToken> load_platform_tag_and_link_token(sql::Connection& conn,
                                                                      std::string_view root_key,
                                                                      std::string_view item_id,
                                                                      std::string_view scope_id) {
  return conn.query_single_row(root_read_sql::platform_tag_and_link_token, {root_key, item_id, scope_id},
                               &tag_and_token_of);
}

sql::Result<std::optional<PlannedPlaceholderLink>> find_planned_placeholder_link(
    sql::Connection& conn, std::string_view root_key, std::string_view item_id, std::string_view scope_id,
    std::string_view operation_id, std::int64_t remote_revision) {
  return sql::optional_row(conn.query_single_row(root_read_sql::planned_placeholder_link,
                                                 {root_key, item_id, scope_id, operation_id, remote_revision},
                                                 &planned_link_of));
}

sql::Result<std::optional<std::int64_t>> read_active_authority_generation(sql::Connection& conn,
                                                                          std::string_view root_key) {
  return conn.query_single_row(root_read_sql::active_authority_generation, {root_key},
                               [](const sql::Row& row) { return row.opt_i64(0); });
}

sql::Result<std::optional<RootAuthorityStateRow>> read_root_authority_state_row(sql::Connection& conn,
                                                                                std::string_view root_key) {
  return sql::optional_row(conn.query_single_row(root_read_sql::authority_state, {root_key}, &authority_state_of));
}

sql::Result<std::optional<AuthorityGenerationBindings>> load_authority_generation_bindings(
    sql::Connection& conn, std::string_view root_key, std::int64_t authority_generation) {
  return sql::optional_row(conn.query_single_row(root_read_sql::authority_generation_bindings,
                                                 {root_key, authority_generation}, &bindings_of));
}

}  // namespace velmora::core
