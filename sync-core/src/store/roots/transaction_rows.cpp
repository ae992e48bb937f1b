#include "store/roots/transaction_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<ItemLinkAuthorityFacts> read_item_link_authority_facts(const sql::Row& row) {
  ItemLinkAuthorityFacts r;
  return sql::RowColumns(row)(r.scope_id)(r.revision)(r.size)(r.content_hash)(r.kind)(r.tombstone)(
             r.remote_lifecycle)(r.placeholder_presence)(r.local_mutation_state)(r.link_identity_generation)(
             r.link_state)(r.active_authority_generation)
      .finish(std::move(r));
}

sql::Result<ItemLinkAuthorityFacts> load_item_link_authority_facts(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id) {
  return conn.query_single_row(item_link_authority_sql::facts_in_scope, {root_key.view(), item_id},
                               &read_item_link_authority_facts);
}

sql::Result<RefreshResidentCandidateRow> read_refresh_resident_candidate(const sql::Row& row) {
  RefreshResidentCandidateRow r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number)(r.item_id)(r.scope_id)(r.revision)(r.size)(
             r.content_hash)(r.link_token)(r.link_identity_generation)(r.platform_identity_generation)(
             r.active_authority_generation)
      .finish(std::move(r));
}

}  // namespace velmora::core
