#include "store/roots/placeholder_link_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view link_and_runtime_state_sql =
    "SELECT l.link_token,l.identity_generation,l.link_state,s.applied_revision,s.pending_revision,"
    "s.platform_identity_generation,s.remote_lifecycle,s.placeholder_presence,s.local_mutation_state "
    "FROM platform_item_links l JOIN item_runtime_states s "
    "ON s.root_key=l.root_key AND s.item_id=l.item_id AND s.scope_id=l.scope_id "
    "WHERE l.root_key=?1 AND l.item_id=?2 AND l.scope_id=?3";

sql::Result<LinkAndRuntimeStateRow> link_and_runtime_state_of(const sql::Row& row) {
  LinkAndRuntimeStateRow l;
  sql::RowColumns columns(row);
  columns(l.link_token)(l.identity_generation).word(l.link_state, platform_link_state_from_word);
  columns(l.applied_revision)(l.pending_revision)(l.platform_identity_generation);
  columns.word(l.remote_lifecycle, remote_lifecycle_from_word)
      .word(l.placeholder_presence, placeholder_presence_from_word)
      .word(l.local_mutation_state, local_mutation_state_from_word);
  return columns.finish(std::move(l));
}

}  // namespace

sql::Result<std::optional<LinkAndRuntimeStateRow>> read_link_and_runtime_state(sql::Connection& conn,
                                                                               std::string_view root_key,
                                                                               std::string_view item_id,
                                                                               std::string_view scope_id) {
  return sql::optional_row(
      conn.query_single_row(link_and_runtime_state_sql, {root_key, item_id, scope_id}, link_and_runtime_state_of));
}

}  // namespace velmora::core
