#include "store/roots/item_hydration_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view item_hydration_facts_sql =
    "SELECT tree.scope_id, tree.revision, tree.size, tree.content_hash, tree.kind, tree.tombstone, "
    "state.remote_lifecycle, state.placeholder_presence, state.local_mutation_state, "
    "link.identity_generation, link.link_state, authority.active_authority_generation "
    "FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id "
    "JOIN root_authority_state AS authority ON authority.root_key=tree.root_key "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";

constexpr std::string_view online_only_binding_sql =
    "SELECT platform.registration_tag, link.link_token FROM item_runtime_states AS state "
    "JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id "
    "JOIN sync_root_platforms AS platform ON platform.root_key=state.root_key "
    "WHERE state.root_key=?1 AND state.item_id=?2 AND state.content_presence='online_only' "
    "AND state.content_version IS NULL AND state.content_bound_revision IS NULL "
    "AND state.content_fingerprint IS NULL";

sql::Result<ItemHydrationFacts> facts_of(const sql::Row& row) {
  ItemHydrationFacts f;
  sql::RowColumns columns(row);
  columns(f.scope_id)(f.revision)(f.size)(f.content_hash).known_word(f.kind, remote_item_kind_from_word);
  columns(f.tombstone)
      .word(f.remote_lifecycle, remote_lifecycle_from_word)
      .word(f.placeholder_presence, placeholder_presence_from_word)
      .word(f.local_mutation_state, local_mutation_state_from_word);
  columns(f.identity_generation).word(f.link_state, platform_link_state_from_word)(f.active_authority_generation);
  return columns.finish(std::move(f));
}

sql::Result<OnlineOnlyLinkBinding> binding_of(const sql::Row& row) {
  OnlineOnlyLinkBinding b;
  sql::RowColumns columns(row);
  columns(b.registration_tag)(b.link_token);
  return columns.finish(std::move(b));
}

}  // namespace

std::expected<ItemHydrationFacts, StoreError> read_item_hydration_facts(StateStore& store, std::string_view root_key,
                                                                        std::string_view item_id) {
  auto facts = store.connection().query_single_row(item_hydration_facts_sql, {root_key, item_id}, facts_of);
  if (!facts) {
    if (facts.error().is_no_rows()) return std::unexpected(StoreError::not_found("item hydration facts"));
    return std::unexpected(store_error_at(StoreOperation::load, facts.error()));
  }
  return std::move(*facts);
}

std::expected<std::optional<OnlineOnlyLinkBinding>, StoreError> read_online_only_link_binding(
    StateStore& store, std::string_view root_key, std::string_view item_id) {
  auto binding =
      sql::optional_row(store.connection().query_single_row(online_only_binding_sql, {root_key, item_id}, binding_of));
  if (!binding) return std::unexpected(store_error_at(StoreOperation::load, binding.error()));
  return std::move(*binding);
}

}  // namespace velmora::core
