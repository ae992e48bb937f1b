#include "store/observed_delete_store/unresolved_delete_hold.h"

#include "store/db/sql_text.h"

namespace velmora::core {
namespace {

// A walk that is still climbing at 128 levels counts as covered: a tree that
// deep is not one the delete proof can clear.
constexpr auto walk_up_and_ask =
    sql::ConstText("UNION ALL SELECT item.parent_item_id, walk.depth + 1 FROM walk JOIN sync_tree_items AS item "
                   "ON item.root_key=?1 AND item.item_id=walk.item_id WHERE item.parent_item_id IS NOT NULL "
                   "AND walk.depth<128) "
                   "SELECT EXISTS(SELECT 1 FROM walk WHERE depth>=128) OR EXISTS(SELECT 1 FROM walk "
                   "JOIN observed_local_delete_scopes AS scope ON scope.root_key=?1 AND scope.item_id=walk.item_id "
                   "AND scope.phase='unresolved')");

constexpr auto operation_under_text =
    sql::ConstText("WITH RECURSIVE walk(item_id, depth) AS ("
                   "SELECT affected.value, 0 FROM operation_tasks AS task, json_each(task.affected_identities) "
                   "AS affected WHERE task.root_key=?1 AND task.operation_id=?2 "
                   "AND json_valid(task.affected_identities) "
                   "UNION SELECT json_extract(task.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id'), 0 "
                   "FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id=?2 "
                   "AND json_extract(task.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked' ") +
    walk_up_and_ask;
constexpr std::string_view under_unresolved_delete_sql = operation_under_text;

constexpr auto item_under_text = sql::ConstText("WITH RECURSIVE walk(item_id, depth) AS (SELECT ?2, 0 ") +
                                 walk_up_and_ask;
constexpr std::string_view item_under_unresolved_delete_sql = item_under_text;

}  // namespace

std::expected<bool, StoreError> operation_under_unresolved_observed_delete(StateStore& store,
                                                                           std::string_view root_key,
                                                                           std::string_view operation_id) {
  auto covered = store.connection().query_i64(under_unresolved_delete_sql, {root_key, operation_id});
  if (!covered) return std::unexpected(store_error_at(StoreOperation::load, covered.error()));
  return *covered != 0;
}

std::expected<bool, StoreError> item_under_unresolved_observed_delete(StateStore& store, std::string_view root_key,
                                                                      std::string_view item_id) {
  auto covered = store.connection().query_i64(item_under_unresolved_delete_sql, {root_key, item_id});
  if (!covered) return std::unexpected(store_error_at(StoreOperation::load, covered.error()));
  return *covered != 0;
}

}  // namespace velmora::core
