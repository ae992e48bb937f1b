#include "store/remote_tree/item_placeholder_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 item.
constexpr std::string_view item_placeholder_facts_sql =
    "SELECT tree.kind,runtime.placeholder_presence,runtime.applied_revision,runtime.content_presence,"
    "runtime.local_mutation_state,runtime.conflict_state,runtime.local_change_sequence,tree.scope_id,"
    "tree.parent_item_id,tree.name,link.link_token,link.identity_generation,tree.content_hash,tree.size "
    "FROM sync_tree_items AS tree JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key "
    "AND runtime.item_id=tree.item_id "
    "LEFT JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

sql::Result<ItemPlaceholderFacts> placeholder_facts_of(const sql::Row& row) {
  ItemPlaceholderFacts f;
  return sql::RowColumns(row)
      .word(f.kind, remote_item_kind_from_word)
      .word(f.placeholder_presence, placeholder_presence_from_word)(f.applied_revision)
      .word(f.content_presence, content_presence_from_word)
      .word(f.local_mutation_state, local_mutation_state_from_word)
      .word(f.conflict_state, conflict_state_from_word)(f.local_change_sequence)(f.scope_id)(f.parent_item_id)(
          f.name)(f.link_token)(f.link_identity_generation)(f.content_hash)(f.size)
      .finish(std::move(f));
}

}  // namespace

std::expected<std::optional<ItemPlaceholderFacts>, StoreError> read_item_placeholder_facts(StateStore& store,
                                                                                          const RootKey& root_key,
                                                                                          std::string_view item_id) {
  auto facts = sql::optional_row(store.connection().query_single_row(item_placeholder_facts_sql,
                                                                     {root_key.view(), item_id}, placeholder_facts_of));
  if (!facts) return std::unexpected(store_db_failure(StoreOperation::load, facts.error()));
  return std::move(*facts);
}

}  // namespace velmora::core
