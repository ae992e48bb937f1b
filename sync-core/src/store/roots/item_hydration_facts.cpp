#include "store/roots/item_hydration_facts.h"

#include <utility>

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

sql::Result<ItemHydrationFacts> read_facts(const sql::Row& row) {
  ItemHydrationFacts f;
  auto scope = row.text(0);
  if (!scope) return std::unexpected(scope.error());
  auto revision = row.i64(1);
  if (!revision) return std::unexpected(revision.error());
  auto size = row.opt_i64(2);
  if (!size) return std::unexpected(size.error());
  auto hash = row.opt_text(3);
  if (!hash) return std::unexpected(hash.error());
  auto kind = row.text(4);
  if (!kind) return std::unexpected(kind.error());
  auto tombstone = row.i64(5);
  if (!tombstone) return std::unexpected(tombstone.error());
  auto lifecycle = row.text(6);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  auto presence = row.text(7);
  if (!presence) return std::unexpected(presence.error());
  auto mutation = row.text(8);
  if (!mutation) return std::unexpected(mutation.error());
  auto generation = row.i64(9);
  if (!generation) return std::unexpected(generation.error());
  auto link_state = row.text(10);
  if (!link_state) return std::unexpected(link_state.error());
  auto authority = row.opt_i64(11);
  if (!authority) return std::unexpected(authority.error());
  f.scope_id = std::move(*scope);
  f.revision = *revision;
  f.size = *size;
  f.content_hash = std::move(*hash);
  f.kind = std::move(*kind);
  f.tombstone = *tombstone;
  f.remote_lifecycle = std::move(*lifecycle);
  f.placeholder_presence = std::move(*presence);
  f.local_mutation_state = std::move(*mutation);
  f.identity_generation = *generation;
  f.link_state = std::move(*link_state);
  f.active_authority_generation = *authority;
  return f;
}

}  // namespace

std::expected<ItemHydrationFacts, StoreError> read_item_hydration_facts(StateStore& store, std::string_view root_key,
                                                                        std::string_view item_id) {
  auto facts = store.connection().query_single_row(item_hydration_facts_sql, {root_key, item_id}, read_facts);
  if (!facts) {
    if (facts.error().is_no_rows()) return std::unexpected(StoreError::not_found("item hydration facts"));
    return std::unexpected(store_error_at(StoreOperation::load, facts.error()));
  }
  return std::move(*facts);
}

std::expected<std::optional<OnlineOnlyLinkBinding>, StoreError> read_online_only_link_binding(
    StateStore& store, std::string_view root_key, std::string_view item_id) {
  auto binding = store.connection().query_single_row(
      online_only_binding_sql, {root_key, item_id}, [](const sql::Row& row) -> sql::Result<OnlineOnlyLinkBinding> {
        auto tag = row.blob(0);
        if (!tag) return std::unexpected(tag.error());
        auto token = row.blob(1);
        if (!token) return std::unexpected(token.error());
        return OnlineOnlyLinkBinding{std::move(*tag), std::move(*token)};
      });
  if (!binding) {
    if (binding.error().is_no_rows()) return std::nullopt;
    return std::unexpected(store_error_at(StoreOperation::load, binding.error()));
  }
  return std::optional<OnlineOnlyLinkBinding>(std::move(*binding));
}

}  // namespace velmora::core
