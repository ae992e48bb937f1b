#include "store/roots/remote_item_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

sql::Result<std::optional<std::string>> optional_text_of(const sql::Row& row) { return row.opt_text(0); }
sql::Result<std::string> text_of(const sql::Row& row) { return row.text(0); }

sql::Result<TreeContent> tree_content_of(const sql::Row& row) {
  TreeContent r;
  return sql::RowColumns(row)(r.content_hash)(r.size).finish(std::move(r));
}

sql::Result<LiveTreeFolderName> folder_name_of(const sql::Row& row) {
  LiveTreeFolderName r;
  return sql::RowColumns(row)(r.parent_item_id)(r.name).finish(std::move(r));
}

sql::Result<UnplacedTreeItem> unplaced_item_of(const sql::Row& row) {
  UnplacedTreeItem r;
  return sql::RowColumns(row)(r.scope_id)(r.virtual_path)(r.owner_id)(r.item_id)(r.parent_item_id)(r.name)(r.kind)(
             r.revision)(r.modified_unix_ms)(r.size)(r.content_hash)
      .finish(std::move(r));
}

sql::Result<InspectedFolderPlacement> inspected_placement_of(const sql::Row& row) {
  InspectedFolderPlacement r;
  return sql::RowColumns(row)(r.owner_id)(r.item_id)(r.parent_item_id)(r.name)(r.revision)(r.modified_unix_ms)(
             r.size)(r.content_hash)(r.relative_path)(r.collision_key)
      .finish(std::move(r));
}

sql::Result<ItemBase> item_base_of(const sql::Row& row) {
  ItemBase r;
  return sql::RowColumns(row)(r.base_revision)(r.base_content_version)(r.base_content_fingerprint).finish(std::move(r));
}

sql::Result<ItemRevisionBasePending> revision_base_pending_of(const sql::Row& row) {
  ItemRevisionBasePending r;
  return sql::RowColumns(row)(r.applied_revision)(r.base.base_revision)(r.base.base_content_version)(
             r.base.base_content_fingerprint)(r.pending_remote_action)(r.conflict_state)
      .finish(std::move(r));
}

sql::Result<CleanLinkedItemApplyFacts> clean_linked_facts_of(const sql::Row& row) {
  CleanLinkedItemApplyFacts r;
  return sql::RowColumns(row)(r.pending_revision)(r.pending_remote_action)(r.local_mutation_state)(r.conflict_state)(
             r.identity_generation)(r.link_token)(r.revision)(r.tombstone)(r.size)(r.content_hash)(r.content_presence)(
             r.applied_revision)(r.content_version)(r.content_bound_revision)(r.content_fingerprint)
      .finish(std::move(r));
}

sql::Result<ItemLink> item_link_of(const sql::Row& row) {
  ItemLink r;
  return sql::RowColumns(row)(r.platform_local_identity)(r.identity_generation)(r.link_state).finish(std::move(r));
}

sql::Result<LinkAndRuntimeState> link_and_runtime_of(const sql::Row& row) {
  LinkAndRuntimeState r;
  return sql::RowColumns(row)(r.link_token)(r.identity_generation)(r.link_state)(r.applied_revision)(
             r.pending_revision)(r.platform_identity_generation)(r.remote_lifecycle)(r.placeholder_presence)(
             r.local_mutation_state)
      .finish(std::move(r));
}

sql::Result<PendingItemApplyState> pending_item_apply_state_of(const sql::Row& row) {
  PendingItemApplyState r;
  return sql::RowColumns(row)(r.content_presence)(r.local_mutation_state)(r.conflict_state)(r.link_token)(
             r.link_identity_generation)(r.platform_identity_generation)(r.pending_content_version)(
             r.pending_content_fingerprint)(r.tree_size)(r.tree_content_hash)
      .finish(std::move(r));
}

sql::Result<PresentPlaceholderByLink> present_placeholder_by_link_of(const sql::Row& row) {
  PresentPlaceholderByLink r;
  return sql::RowColumns(row)(r.item_id)(r.applied_revision)(r.content_presence)(r.local_mutation_state)(
             r.conflict_state)(r.link_identity_generation)(r.platform_identity_generation)
      .finish(std::move(r));
}

sql::Result<ResidentRangesMatch> ranges_match_of(const sql::Row& row) {
  ResidentRangesMatch r;
  return sql::RowColumns(row)(r.any_range)(r.all_match).finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<std::string>> load_live_tree_parent_in_scope(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view scope_id,
                                                                       std::string_view item_id) {
  return conn.query_single_row(remote_item_sql::live_tree_parent_in_scope, {root_key.view(), scope_id, item_id},
                               &optional_text_of);
}

sql::Result<std::string> load_tree_parent(sql::Connection& conn, const RootKey& root_key, std::string_view item_id) {
  return conn.query_single_row(remote_item_sql::tree_parent, {root_key.view(), item_id}, &text_of);
}

sql::Result<TreeContent> load_tree_content_at_revision(sql::Connection& conn, const RootKey& root_key,
                                                       std::string_view item_id, std::int64_t revision) {
  return conn.query_single_row(remote_item_sql::tree_content_at_revision, {root_key.view(), item_id, revision},
                               &tree_content_of);
}

sql::Result<LiveTreeFolderName> load_live_tree_folder_name(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view item_id, std::string_view scope_id) {
  return conn.query_single_row(remote_item_sql::live_tree_folder_name, {root_key.view(), item_id, scope_id},
                               &folder_name_of);
}

sql::Result<UnplacedTreeItem> next_unplaced_tree_item(sql::Connection& conn, const RootKey& root_key) {
  return conn.query_single_row(remote_item_sql::next_unplaced_tree_item, {root_key.view()}, &unplaced_item_of);
}

sql::Result<InspectedFolderPlacement> find_inspected_folder_placement(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view item_id,
                                                                      std::string_view scope_id,
                                                                      std::string_view inspection_task_id,
                                                                      std::string_view operation_id) {
  return conn.query_single_row(remote_item_sql::inspected_folder_placement,
                               {root_key.view(), item_id, scope_id, inspection_task_id, operation_id},
                               &inspected_placement_of);
}

sql::Result<std::string> load_placeholder_presence(sql::Connection& conn, const RootKey& root_key,
                                                   std::string_view item_id, std::string_view scope_id) {
  return conn.query_single_row(remote_item_sql::placeholder_presence, {root_key.view(), item_id, scope_id}, &text_of);
}

sql::Result<ItemBase> load_item_base(sql::Connection& conn, const RootKey& root_key, std::string_view item_id) {
  return conn.query_single_row(remote_item_sql::item_base, {root_key.view(), item_id}, &item_base_of);
}

sql::Result<ItemRevisionBasePending> load_item_revision_base_pending(sql::Connection& conn, const RootKey& root_key,
                                                                     std::string_view item_id) {
  return conn.query_single_row(remote_item_sql::item_revision_base_pending, {root_key.view(), item_id},
                               &revision_base_pending_of);
}

sql::Result<CleanLinkedItemApplyFacts> load_clean_linked_item_apply_facts(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          std::int64_t revision) {
  return conn.query_single_row(remote_item_sql::clean_linked_item_apply_facts, {root_key.view(), item_id, revision},
                               &clean_linked_facts_of);
}

sql::Result<ItemLink> load_item_link(sql::Connection& conn, const RootKey& root_key, std::string_view item_id,
                                     std::string_view scope_id) {
  return conn.query_single_row(remote_item_sql::item_link, {root_key.view(), item_id, scope_id}, &item_link_of);
}

sql::Result<LinkAndRuntimeState> load_link_and_runtime_state(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id, std::string_view scope_id) {
  return conn.query_single_row(remote_item_sql::link_and_runtime_state, {root_key.view(), item_id, scope_id},
                               &link_and_runtime_of);
}

sql::Result<ResidentRangesMatch> probe_resident_ranges_match(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id, std::int64_t content_revision,
                                                             std::int64_t checkpoint_revision) {
  return conn.query_single_row(remote_item_sql::resident_ranges_match,
                               {root_key.view(), item_id, content_revision, checkpoint_revision}, &ranges_match_of);
}

sql::Result<PendingItemApplyState> load_pending_item_apply_state(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view item_id,
                                                                 std::int64_t pending_revision,
                                                                 bool allow_missing_tree) {
  return conn.query_single_row(remote_item_sql::pending_item_apply_state,
                               {root_key.view(), item_id, pending_revision, allow_missing_tree},
                               &pending_item_apply_state_of);
}

sql::Result<PresentPlaceholderByLink> find_present_placeholder_by_link(sql::Connection& conn, const RootKey& root_key,
                                                                       std::span<const std::uint8_t> registration_tag,
                                                                       std::span<const std::uint8_t> link_token,
                                                                       std::int64_t identity_generation) {
  return conn.query_single_row(remote_item_sql::present_placeholder_by_link,
                               {root_key.view(), sql::blob(registration_tag), sql::blob(link_token),
                                identity_generation},
                               &present_placeholder_by_link_of);
}

}  // namespace velmora::core
