#pragma once

// The rest of the single-row reads of one remote item, as the remote apply,
// dispatch, upload and observation code run them with their own readers.
// Enumeration words come back as stored; no row is query_returned_no_rows.

#include <string_view>

namespace velmora::core {

namespace remote_item_sql {
// Bare placeholders, bound in order: the root, then the item.
inline constexpr std::string_view tree_scope = "SELECT scope_id FROM sync_tree_items WHERE root_key=? AND item_id=?";
// ?1 root, ?2 item throughout, unless said otherwise.
inline constexpr std::string_view tree_item_row =
    "SELECT scope_id,parent_item_id,name,kind,revision,tombstone FROM sync_tree_items WHERE root_key=?1 AND item_id=?2";
inline constexpr std::string_view tree_item_scope_facts =
    "SELECT tree.parent_item_id,scope.scope_id,scope.role,tree.revision,tree.tombstone FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";
inline constexpr std::string_view tree_item_scope_role =
    "SELECT scope.scope_id,scope.role,tree.revision,tree.tombstone,tree.kind FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2";
// A removed item comes back like a live one. The runtime state is the one of
// the tree row's scope.
inline constexpr std::string_view item_tree_and_runtime =
    "SELECT tree.scope_id,scope.role,tree.kind,tree.revision,tree.tombstone,runtime.applied_revision,"
    "runtime.local_mutation_state,runtime.pending_remote_action,runtime.conflict_state,runtime.base_revision,"
    "runtime.base_content_version,runtime.base_content_fingerprint FROM sync_tree_items AS tree "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id "
    "AND runtime.scope_id=tree.scope_id WHERE tree.root_key=?1 AND tree.item_id=?2";
inline constexpr std::string_view live_tree_item_runtime =
    "SELECT tree.scope_id,tree.kind,tree.revision,tree.size,tree.content_hash,runtime.local_mutation_state,"
    "runtime.pending_remote_action,runtime.conflict_state,scope.role FROM sync_tree_items AS tree "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id "
    "AND runtime.scope_id=tree.scope_id JOIN sync_scopes AS scope ON scope.root_key=tree.root_key "
    "AND scope.scope_id=tree.scope_id WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.tombstone=0";
// ?1 root, ?2 item, ?3 scope.
inline constexpr std::string_view item_base_in_scope =
    "SELECT base_revision,base_content_version,base_content_fingerprint FROM item_runtime_states "
    "WHERE root_key=?1 AND item_id=?2 AND scope_id=?3";
inline constexpr std::string_view item_revision_base =
    "SELECT applied_revision,base_revision,base_content_version,base_content_fingerprint FROM item_runtime_states "
    "WHERE root_key=?1 AND item_id=?2";
inline constexpr std::string_view link_scope =
    "SELECT scope_id FROM platform_item_links WHERE root_key=?1 AND item_id=?2";
}  // namespace remote_item_sql

}  // namespace velmora::core
