#pragma once

// Single-row reads of one remote item: its place in the remote tree, what was
// last applied for it, its platform link and its resident ranges. Each is one
// statement run inside whatever transaction the caller holds; enumeration
// words come back as stored, for the caller to parse. No row is
// query_returned_no_rows, which the caller takes as absent or as a failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace remote_item_sql {
// ?1 root, ?2 scope, ?3 item: one step up a live placement.
inline constexpr std::string_view live_tree_parent_in_scope =
    "SELECT parent_item_id FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3 AND tombstone=0";
// ?1 root, ?2 item; a top-level item's NULL parent fails the read.
inline constexpr std::string_view tree_parent =
    "SELECT parent_item_id FROM sync_tree_items WHERE root_key=?1 AND item_id=?2";
// ?1 root, ?2 item, ?3 revision.
inline constexpr std::string_view tree_content_at_revision =
    "SELECT content_hash,size FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND revision=?3";
// ?1 root, ?2 item, ?3 scope.
inline constexpr std::string_view live_tree_folder_name =
    "SELECT tree.parent_item_id,tree.name FROM sync_tree_items AS tree WHERE tree.root_key=?1 AND tree.item_id=?2"
    " AND tree.scope_id=?3 AND tree.kind='folder' AND tree.tombstone=0";
// ?1 root: the first live item, by scope then item, that the final plan has
// not placed yet.
inline constexpr std::string_view next_unplaced_tree_item =
    "SELECT scope.scope_id,scope.virtual_path,item.owner_id,item.item_id,item.parent_item_id,item.name,item.kind,"
    "item.revision,item.modified_unix_ms,item.size,item.content_hash FROM sync_tree_items AS item"
    " JOIN sync_scopes AS scope ON scope.root_key=item.root_key AND scope.scope_id=item.scope_id"
    " WHERE item.root_key=?1 AND item.tombstone=0 AND NOT EXISTS(SELECT 1 FROM final_plan_remote_placements AS"
    " placement WHERE placement.root_key=item.root_key AND placement.item_id=item.item_id)"
    " ORDER BY scope.scope_id,item.item_id LIMIT 1";
// ?1 root, ?2 item, ?3 scope, ?4 inspection task, ?5 operation that must not
// have dependencies yet.
inline constexpr std::string_view inspected_folder_placement =
    "SELECT tree.owner_id,tree.item_id,tree.parent_item_id,tree.name,tree.revision,tree.modified_unix_ms,tree.size,"
    "tree.content_hash,placement.relative_path,placement.collision_key FROM sync_tree_items AS tree"
    " JOIN final_plan_remote_placements AS placement ON placement.root_key=tree.root_key"
    " AND placement.item_id=tree.item_id AND placement.descendants_resolvable=1"
    " JOIN final_plan_tasks AS inspection ON inspection.root_key=placement.root_key"
    " AND inspection.task_id=placement.task_id AND inspection.intent='create_placeholder'"
    " AND inspection.expected_revision=tree.revision"
    " AND json_extract(inspection.payload,'$.CreatePlaceholder.materialization_mode')='InspectOnly'"
    " WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.scope_id=?3 AND tree.tombstone=0 AND tree.kind='folder'"
    " AND inspection.task_id=?4"
    " AND NOT EXISTS(SELECT 1 FROM operation_dependencies WHERE root_key=?1 AND operation_id=?5)";
// ?1 root, ?2 item, ?3 scope.
inline constexpr std::string_view placeholder_presence =
    "SELECT placeholder_presence FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 AND scope_id=?3";
// ?1 root, ?2 item.
inline constexpr std::string_view item_base =
    "SELECT base_revision,base_content_version,base_content_fingerprint\n"
    "FROM item_runtime_states WHERE root_key=?1 AND item_id=?2";
// ?1 root, ?2 item.
inline constexpr std::string_view item_revision_base_pending =
    "SELECT applied_revision,base_revision,base_content_version,base_content_fingerprint,pending_remote_action,"
    "conflict_state FROM item_runtime_states WHERE root_key=?1 AND item_id=?2";
// ?1 root, ?2 item, ?3 revision: an item read without its tree row, from its
// one clean local object whose USN the link validated. Columns 7 to 10 stand
// where the tree row's revision, tombstone, size and hash stand in the
// caller's other item read.
inline constexpr std::string_view clean_linked_item_apply_facts =
    "SELECT state.pending_revision,state.pending_remote_action,state.local_mutation_state,state.conflict_state,"
    "link.identity_generation,link.link_token,?3,1,object.current_size,NULL,state.content_presence,"
    "state.applied_revision,state.content_version,state.content_bound_revision,state.content_fingerprint"
    " FROM item_runtime_states AS state"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " AND link.scope_id=state.scope_id"
    " JOIN local_objects AS object ON object.root_key=state.root_key AND object.linked_item_id=state.item_id"
    " AND object.linked_scope_id=state.scope_id AND object.lifecycle='present'"
    " WHERE state.root_key=?1 AND state.item_id=?2 AND object.dirty_state='clean'"
    " AND object.platform_key=link.platform_local_identity"
    " AND object.platform_identity_generation=state.platform_identity_generation"
    " AND object.observed_usn>0 AND object.observed_usn=link.last_validated_usn"
    " AND (SELECT COUNT(*) FROM local_objects AS other WHERE other.root_key=state.root_key"
    " AND other.linked_item_id=state.item_id AND other.lifecycle<>'replaced')=1";
// ?1 root, ?2 item, ?3 scope.
inline constexpr std::string_view item_link =
    "SELECT platform_local_identity,identity_generation,link_state FROM platform_item_links WHERE root_key=?1"
    " AND item_id=?2 AND scope_id=?3";
// ?1 root, ?2 item, ?3 scope.
inline constexpr std::string_view link_and_runtime_state =
    "SELECT link.link_token,link.identity_generation,link.link_state,state.applied_revision,state.pending_revision,"
    "state.platform_identity_generation,state.remote_lifecycle,state.placeholder_presence,state.local_mutation_state"
    " FROM platform_item_links AS link JOIN item_runtime_states AS state ON state.root_key=link.root_key"
    " AND state.item_id=link.item_id AND state.scope_id=link.scope_id"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.scope_id=?3";
// ?1 root, ?2 item, ?3 content revision, ?4 checkpoint revision: always one
// row.
inline constexpr std::string_view resident_ranges_match =
    "SELECT EXISTS(SELECT 1 FROM resident_ranges WHERE root_key=?1 AND item_id=?2),"
    "NOT EXISTS(SELECT 1 FROM resident_ranges WHERE root_key=?1 AND item_id=?2"
    " AND (content_revision<>?3 OR checkpoint_revision<>?4 OR committed<>1))";
// ?1 root, ?2 item, ?3 pending revision, ?4 1 to accept an item whose tree
// row is gone. The link is joined by root and item only.
inline constexpr std::string_view pending_item_apply_state =
    "SELECT state.content_presence,state.local_mutation_state,state.conflict_state,link.link_token,"
    "link.identity_generation,state.platform_identity_generation,state.pending_content_version,"
    "state.pending_content_fingerprint,tree.size,tree.content_hash FROM item_runtime_states AS state "
    "JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id "
    "LEFT JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "WHERE state.root_key=?1 AND state.item_id=?2 AND state.pending_revision=?3 "
    "AND state.pending_remote_action<>'none' AND link.link_state='present' AND (tree.item_id IS NOT NULL OR ?4=1)";
// ?1 root, ?2 registration tag, ?3 link token, ?4 identity generation.
inline constexpr std::string_view present_placeholder_by_link =
    "SELECT state.item_id,state.applied_revision,state.content_presence,state.local_mutation_state,"
    "state.conflict_state,link.identity_generation,state.platform_identity_generation"
    " FROM item_runtime_states AS state"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " JOIN sync_root_platforms AS platform ON platform.root_key=state.root_key"
    " WHERE state.root_key=?1 AND platform.registration_tag=?2 AND link.link_token=?3"
    " AND link.identity_generation=?4 AND link.link_state='present' AND state.placeholder_presence='present'";
}  // namespace remote_item_sql

sql::Result<std::optional<std::string>> load_live_tree_parent_in_scope(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view scope_id,
                                                                       std::string_view item_id);
sql::Result<std::string> load_tree_parent(sql::Connection& conn, const RootKey& root_key, std::string_view item_id);

struct TreeContent {
  std::string content_hash;
  std::int64_t size = 0;
};
sql::Result<TreeContent> load_tree_content_at_revision(sql::Connection& conn, const RootKey& root_key,
                                                       std::string_view item_id, std::int64_t revision);

struct LiveTreeFolderName {
  std::optional<std::string> parent_item_id;
  std::string name;
};
sql::Result<LiveTreeFolderName> load_live_tree_folder_name(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view item_id, std::string_view scope_id);

struct UnplacedTreeItem {
  std::string scope_id;
  std::string virtual_path;
  std::uint64_t owner_id = 0;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::string kind;
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;
};
sql::Result<UnplacedTreeItem> next_unplaced_tree_item(sql::Connection& conn, const RootKey& root_key);

struct InspectedFolderPlacement {
  std::uint64_t owner_id = 0;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;
  std::string relative_path;
  std::string collision_key;
};
sql::Result<InspectedFolderPlacement> find_inspected_folder_placement(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view item_id,
                                                                      std::string_view scope_id,
                                                                      std::string_view inspection_task_id,
                                                                      std::string_view operation_id);

sql::Result<std::string> load_placeholder_presence(sql::Connection& conn, const RootKey& root_key,
                                                   std::string_view item_id, std::string_view scope_id);

struct ItemBase {
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_content_fingerprint;
};
sql::Result<ItemBase> load_item_base(sql::Connection& conn, const RootKey& root_key, std::string_view item_id);

struct ItemRevisionBasePending {
  std::int64_t applied_revision = 0;
  ItemBase base;
  std::string pending_remote_action;
  std::string conflict_state;
};
sql::Result<ItemRevisionBasePending> load_item_revision_base_pending(sql::Connection& conn, const RootKey& root_key,
                                                                     std::string_view item_id);

struct CleanLinkedItemApplyFacts {
  std::optional<std::int64_t> pending_revision;
  std::string pending_remote_action;
  std::string local_mutation_state;
  std::string conflict_state;
  std::int64_t identity_generation = 0;
  sql::Bytes link_token;
  std::int64_t revision = 0;   // the caller's
  std::int64_t tombstone = 0;  // always 1: no tree row was read
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;  // always absent
  std::string content_presence;
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;
};
sql::Result<CleanLinkedItemApplyFacts> load_clean_linked_item_apply_facts(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          std::int64_t revision);

struct ItemLink {
  std::optional<sql::Bytes> platform_local_identity;
  std::int64_t identity_generation = 0;
  std::string link_state;
};
sql::Result<ItemLink> load_item_link(sql::Connection& conn, const RootKey& root_key, std::string_view item_id,
                                     std::string_view scope_id);

// A NULL platform identity generation fails the read.
struct LinkAndRuntimeState {
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  std::string link_state;
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> pending_revision;
  std::int64_t platform_identity_generation = 0;
  std::string remote_lifecycle;
  std::string placeholder_presence;
  std::string local_mutation_state;
};
sql::Result<LinkAndRuntimeState> load_link_and_runtime_state(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id, std::string_view scope_id);

struct ResidentRangesMatch {
  bool any_range = false;
  bool all_match = false;  // every range is committed at both revisions (true when there is none)
};
sql::Result<ResidentRangesMatch> probe_resident_ranges_match(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id, std::int64_t content_revision,
                                                             std::int64_t checkpoint_revision);

// The runtime state, present link and (when it still has one) tree row of an
// item with a remote action pending at `pending_revision`.
struct PendingItemApplyState {
  std::string content_presence;
  std::string local_mutation_state;
  std::string conflict_state;
  sql::Bytes link_token;
  std::int64_t link_identity_generation = 0;
  std::optional<std::int64_t> platform_identity_generation;
  std::optional<std::int64_t> pending_content_version;
  std::optional<std::string> pending_content_fingerprint;
  std::optional<std::int64_t> tree_size;
  std::optional<std::string> tree_content_hash;
};
// `allow_missing_tree` accepts an item whose tree row is gone.
sql::Result<PendingItemApplyState> load_pending_item_apply_state(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view item_id,
                                                                 std::int64_t pending_revision,
                                                                 bool allow_missing_tree);

// The item whose present placeholder carries this link token and identity
// generation under the root's registration tag.
struct PresentPlaceholderByLink {
  std::string item_id;
  std::int64_t applied_revision = 0;
  std::string content_presence;
  std::string local_mutation_state;
  std::string conflict_state;
  std::int64_t link_identity_generation = 0;
  std::optional<std::int64_t> platform_identity_generation;
};
sql::Result<PresentPlaceholderByLink> find_present_placeholder_by_link(sql::Connection& conn, const RootKey& root_key,
                                                                       std::span<const std::uint8_t> registration_tag,
                                                                       std::span<const std::uint8_t> link_token,
                                                                       std::int64_t identity_generation);

}  // namespace velmora::core
