#pragma once

// Single-row reads of what the store knows about one remote item: its
// placement, a live tree item as a record, its live state and scope, the
// remote file behind an office hand-off, a staged subtree's progress, and the
// intent of a planned task of a bounded final plan. They only map columns
// (the tree item's kind and the planned intent are read into their kinds);
// the callers check the values. Each answers nothing for no row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/sql.h"
#include "store/item_runtime/placeholder_target_row.h"

namespace velmora::core {

struct ItemPlacementRow {
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::string kind;
  std::int64_t revision = 0;
  std::optional<std::int64_t> applied_revision;  // none without a runtime state
  std::int64_t tombstone = 0;
};
sql::Result<std::optional<ItemPlacementRow>> load_item_placement_row(sql::Connection& conn, const RootKey& root_key,
                                                                     std::string_view item_id);

enum class TreeItemKind : std::uint8_t { file, folder };

// A live tree item of a known scope.
struct LiveTreeItemRow {
  std::uint64_t owner_id = 0;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  TreeItemKind kind = TreeItemKind::folder;  // file only for the exact word "file"
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  bool tombstone = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;
};
sql::Result<std::optional<LiveTreeItemRow>> load_live_tree_item_row(sql::Connection& conn, const RootKey& root_key,
                                                                    std::string_view scope_id,
                                                                    std::string_view item_id);

struct LiveItemStateRow {
  std::string scope_id;
  std::string kind;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::string local_mutation_state;
  std::string pending_remote_action;
  std::string conflict_state;
  std::string role;
};
sql::Result<std::optional<LiveItemStateRow>> load_live_item_state_row(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view item_id);

struct ItemScopeRow {
  std::string scope_id;
  std::string role;
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
  std::string kind;
};
sql::Result<std::optional<ItemScopeRow>> load_item_scope_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id);

struct OfficeRemoteFileRow {
  std::string parent_item_id;
  std::string name;
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  std::string content_hash;  // a file without one fails the read
  std::uint64_t position = 0;
};
struct OfficeRemoteFileKey {
  std::string_view item_id;
  std::string_view scope_id;
  std::string_view parent_item_id;
  std::string_view name;
  std::string_view collision_key;
};
// The live file at that place, caused at a position above 0 without a
// tombstone ancestor or lazy revision, whose item reservation holds exactly
// that parent, collision key and name.
sql::Result<std::optional<OfficeRemoteFileRow>> load_office_remote_file_row(sql::Connection& conn,
                                                                            const RootKey& root_key,
                                                                            const OfficeRemoteFileKey& key);

struct SubtreeStageProgressRow {
  std::string declared_scope;
  std::string root_item_id;
  std::uint64_t row_count = 0;
  std::uint64_t expected_count = 0;
  bool sealed = false;
};
sql::Result<std::optional<SubtreeStageProgressRow>> load_subtree_stage_progress_row(sql::Connection& conn,
                                                                                    const RootKey& root_key,
                                                                                    std::string_view stage_id);

// The item's facts for its placeholder creation by `operation_id` (a
// "create_placeholder" task at the tree revision, read with its newest
// attempt): the item's name reservation under its tree parent with the tree
// name (any name for a scope root), its scope, link, runtime state, the
// root's Windows registration and the live parent and its link when there is
// one. None for a tombstoned item or a missing joined row.
sql::Result<std::optional<PlaceholderTargetRow>> load_placeholder_target_row(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             std::string_view item_id,
                                                                             const OperationId& operation_id);

// A stored intent the planned-task vocabulary does not know fails the read.
sql::Result<std::optional<PlanTaskIntent>> load_final_plan_task_intent(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view task_id);

}  // namespace velmora::core
