#pragma once

// Wide rows that store transactions read once and decide on: one record and
// one reader each. The readers only convert; the transaction that runs the
// statement checks lengths, words and signs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

// The remote, runtime, link and authority facts of one item. A root without
// an active authority generation fails the read (a NULL in a required
// column).
struct ItemLinkAuthorityFacts {
  std::string scope_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::string kind;
  std::int64_t tombstone = 0;
  std::string remote_lifecycle;
  std::string placeholder_presence;
  std::string local_mutation_state;
  std::int64_t link_identity_generation = 0;
  std::string link_state;
  std::int64_t active_authority_generation = 0;
};

namespace item_link_authority_sql {
// The item's tree row with its runtime state and link in the same scope, and
// the root's authority state.
inline constexpr sql::ConstText select_joined =
    "SELECT tree.scope_id,tree.revision,tree.size,tree.content_hash,tree.kind,tree.tombstone,"
    "state.remote_lifecycle,state.placeholder_presence,state.local_mutation_state,"
    "link.identity_generation,link.link_state,authority.active_authority_generation"
    " FROM sync_tree_items AS tree"
    " JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " AND state.scope_id=tree.scope_id"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.scope_id=tree.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=tree.root_key";
inline constexpr sql::ConstText of_item = " WHERE tree.root_key=?1 AND tree.item_id=?2";
inline constexpr auto facts_text = select_joined + of_item;
// The same facts, only for an item whose scope is still configured.
inline constexpr auto facts_in_scope_text =
    select_joined + " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id" +
    of_item;
// ?1 root, ?2 item.
inline constexpr std::string_view facts = facts_text;
inline constexpr std::string_view facts_in_scope = facts_in_scope_text;
}  // namespace item_link_authority_sql

sql::Result<ItemLinkAuthorityFacts> read_item_link_authority_facts(const sql::Row& row);

// The facts of an item whose scope is still configured; an item without its
// runtime state or link, or a scope that is gone, is the no-rows failure.
sql::Result<ItemLinkAuthorityFacts> load_item_link_authority_facts(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id);

// The next refresh of a file's resident content as its selecting statement
// returns it (the statement, with its filters, belongs to the selection).
// The link token comes back at whatever length it is stored.
struct RefreshResidentCandidateRow {
  std::string operation_id;
  std::int64_t attempt_number = 0;  // of the task's latest attempt
  std::string item_id;
  std::string scope_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  sql::Bytes link_token;
  std::int64_t link_identity_generation = 0;
  std::optional<std::int64_t> platform_identity_generation;
  std::int64_t active_authority_generation = 0;
};

sql::Result<RefreshResidentCandidateRow> read_refresh_resident_candidate(const sql::Row& row);

}  // namespace velmora::core
