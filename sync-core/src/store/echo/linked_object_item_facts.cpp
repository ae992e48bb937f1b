#include "store/echo/linked_object_item_facts.h"

#include <string_view>
#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view linked_object_item_sql =
    "SELECT object.current_placement,object.creation_evidence,object.current_modified_100ns,object.current_size,"
    "object.journal_id,object.observed_usn,object.kind,object.platform_identity_generation,object.lifecycle,"
    "object.dirty_state,object.local_change_sequence,object.platform_key,tree.revision,tree.scope_id,tree.name,"
    "link.identity_generation,link.link_state,state.applied_revision,state.placeholder_presence,"
    "state.local_mutation_state,tree.modified_unix_ms FROM local_objects AS object "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id "
    "AND tree.tombstone=0 "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND tree.item_id=?3";

}  // namespace

sql::Result<LinkedObjectAndItemFacts> read_linked_object_item_facts(const sql::Row& row) {
  LinkedObjectAndItemFacts r;
  sql::RowColumns c(row);
  c(r.current_placement)(r.creation_evidence)(r.current_modified_100ns)(r.current_size)(r.journal_id)(
      r.observed_usn)(r.kind)(r.platform_identity_generation)(r.lifecycle)(r.dirty_state)(r.local_change_sequence)(
      r.platform_key)(r.tree_revision)(r.tree_scope_id)(r.tree_name)(r.link_identity_generation)(r.link_state)(
      r.applied_revision)(r.placeholder_presence)(r.local_mutation_state)(r.tree_modified_unix_ms);
  return c.finish(std::move(r));
}

std::expected<std::optional<LinkedObjectAndItemFacts>, StoreError> load_linked_object_item_facts(
    StateStore& store, const RootKey& root_key, const LocalObjectId& object, std::string_view item_id) {
  auto row = sql::optional_row(store.connection().query_single_row(
      linked_object_item_sql, {root_key.view(), object.bytes(), item_id}, &read_linked_object_item_facts,
      sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
