#pragma once

// Schema objects of the remote tree, bootstrap and subtree staging.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view sync_tree_items = "";

inline constexpr std::string_view item_local_links = "";

inline constexpr std::string_view local_tree_entries = "";

inline constexpr std::string_view sync_checkpoints = "";

inline constexpr std::string_view unknown_tombstones = "";

inline constexpr std::string_view remote_item_causes = "";

inline constexpr std::string_view subtree_stage_headers = "";

inline constexpr std::string_view subtree_stage_rows = "";

inline constexpr std::string_view bootstrap_baselines = "";

inline constexpr std::string_view bootstrap_scopes = "";

inline constexpr std::string_view bootstrap_tree_items = "";

inline constexpr std::string_view bootstrap_link_retentions = "";

inline constexpr std::string_view sync_tree_parent_idx = "";

inline constexpr std::string_view sync_tree_scope_parent_idx = "";

inline constexpr std::string_view bootstrap_tree_scope_parent_idx = "";

inline constexpr std::string_view subtree_checkpoint_item_idx = "";

inline constexpr std::string_view subtree_operation_item_idx = "";

inline constexpr std::string_view subtree_echo_item_idx = "";

}  // namespace velmora::core::schema
