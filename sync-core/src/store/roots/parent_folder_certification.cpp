#include "store/roots/parent_folder_certification.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

sql::Result<std::string> certification_first_text(const sql::Row& row) { return row.text(0); }

sql::Result<CertifiedParentLink> read_parent_link(const sql::Row& row) {
  CertifiedParentLink r;
  return sql::RowColumns(row)(r.platform_key)(r.link_token)(r.identity_generation).finish(std::move(r));
}

sql::Result<PlannableParentFolder> read_plannable(const sql::Row& row) {
  PlannableParentFolder r;
  return sql::RowColumns(row)(r.item_id)(r.scope_id).finish(std::move(r));
}

sql::Result<LeaseParentCollisionKey> read_lease_parent(const sql::Row& row) {
  LeaseParentCollisionKey r;
  return sql::RowColumns(row)(r.protected_component)(r.parent_collision_key).finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<std::string>> find_certified_parent_item(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view scope_id,
                                                                   std::string_view platform_key_hex,
                                                                   std::int64_t creation_evidence) {
  return sql::optional_row(conn.query_single_row(parent_folder_sql::certified_parent_item,
                                                 {root_key.view(), scope_id, platform_key_hex, creation_evidence},
                                                 &certification_first_text));
}

sql::Result<CertifiedParentLink> find_certified_parent_link(sql::Connection& conn, const RootKey& root_key,
                                                            std::string_view platform_key_hex,
                                                            std::int64_t creation_evidence,
                                                            std::string_view child_item_id) {
  return conn.query_single_row(parent_folder_sql::certified_parent_link,
                               {root_key.view(), platform_key_hex, creation_evidence, child_item_id},
                               &read_parent_link);
}

sql::Result<std::optional<PlannableParentFolder>> find_plannable_parent_folder(sql::Connection& conn,
                                                                               const RootKey& root_key,
                                                                               std::string_view platform_key_hex,
                                                                               std::int64_t creation_evidence) {
  return sql::optional_row(conn.query_single_row(parent_folder_sql::plannable_parent_folder,
                                                 {root_key.view(), platform_key_hex, creation_evidence},
                                                 &read_plannable));
}

sql::Result<std::optional<std::string>> find_linked_clean_folder_placement(
    sql::Connection& conn, const RootKey& root_key, std::string_view item_id, std::string_view scope_id,
    const PlatformKey& platform_key, std::int64_t creation_evidence, std::int64_t identity_generation,
    std::int64_t observed_usn) {
  return sql::optional_row(conn.query_single_row(
      parent_folder_sql::linked_clean_folder_placement,
      {root_key.view(), item_id, scope_id, platform_key.bytes(), creation_evidence, identity_generation, observed_usn},
      &certification_first_text));
}

sql::Result<std::optional<LeaseParentCollisionKey>> resolve_lease_parent_collision_key(sql::Connection& conn,
                                                                                       const RootKey& root_key,
                                                                                       const LeaseParentQuery& query) {
  return sql::optional_row(conn.query_single_row(
      parent_folder_sql::lease_parent_collision_key,
      {root_key.view(), query.operation_id, query.attempt_number, query.item_id, query.expected_parent.bytes(),
       query.expected_parent_creation, query.idempotency_key, query.protected_component},
      &read_lease_parent));
}

}  // namespace velmora::core
