#include "store/remote_tree/subtree_stage_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view tree_item_cause_sql =
    "SELECT tree.revision,tree.tombstone,cause.position,cause.tombstone_ancestor FROM sync_tree_items AS tree "
    "LEFT JOIN remote_item_causes AS cause USING(root_key,item_id) WHERE tree.root_key=?1 AND tree.item_id=?2";
constexpr std::string_view lazy_revision_sql =
    "SELECT tree.revision,cause.lazy_revision FROM sync_tree_items AS tree JOIN remote_item_causes AS cause "
    "USING(root_key,item_id) WHERE tree.root_key=?1 AND tree.item_id=?2 AND cause.lazy_revision IS NOT NULL";
constexpr std::string_view subtree_stage_header_sql =
    "SELECT position,cause_revision,root_item_id,manifest_id,mutation_id,role,sealed FROM subtree_stage_headers "
    "WHERE root_key=?1 AND stage_id=?2";
constexpr std::string_view accepted_subtree_stage_sql =
    "SELECT position,cause_revision,root_item_id,canonical_scope,authority_generation FROM subtree_stage_headers "
    "WHERE root_key=?1 AND stage_id=?2 AND accepted=1";

sql::Result<TreeItemCauseRow> read_tree_item_cause(const sql::Row& row) {
  TreeItemCauseRow r;
  return sql::RowColumns(row)(r.revision)(r.tombstone)(r.position)(r.tombstone_ancestor).finish(std::move(r));
}

sql::Result<LazyRevisionRow> read_lazy_revision(const sql::Row& row) {
  LazyRevisionRow r;
  return sql::RowColumns(row)(r.revision)(r.lazy_revision).finish(std::move(r));
}

sql::Result<SubtreeStageHeaderRow> read_subtree_stage_header(const sql::Row& row) {
  SubtreeStageHeaderRow r;
  return sql::RowColumns(row)(r.position)(r.cause_revision)(r.root_item_id)(r.manifest_id)(r.mutation_id)(r.role)(
             r.sealed)
      .finish(std::move(r));
}

sql::Result<AcceptedSubtreeStageRow> read_accepted_subtree_stage(const sql::Row& row) {
  AcceptedSubtreeStageRow r;
  return sql::RowColumns(row)(r.position)(r.cause_revision)(r.root_item_id)(r.canonical_scope)(r.authority_generation)
      .finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<TreeItemCauseRow>> load_tree_item_cause_row(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view item_id) {
  return sql::optional_row(conn.query_single_row(tree_item_cause_sql, {root_key.view(), item_id},
                                                 read_tree_item_cause, sql::Caching::uncached));
}

sql::Result<std::optional<LazyRevisionRow>> load_lazy_revision_row(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id) {
  return sql::optional_row(conn.query_single_row(lazy_revision_sql, {root_key.view(), item_id}, read_lazy_revision,
                                                 sql::Caching::uncached));
}

sql::Result<SubtreeStageHeaderRow> load_subtree_stage_header_row(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view stage_id) {
  return conn.query_single_row(subtree_stage_header_sql, {root_key.view(), stage_id}, read_subtree_stage_header,
                               sql::Caching::uncached);
}

sql::Result<AcceptedSubtreeStageRow> load_accepted_subtree_stage_row(sql::Connection& conn, const RootKey& root_key,
                                                                     std::string_view stage_id) {
  return conn.query_single_row(accepted_subtree_stage_sql, {root_key.view(), stage_id}, read_accepted_subtree_stage,
                               sql::Caching::uncached);
}

}  // namespace velmora::core
