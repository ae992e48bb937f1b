#include "store/observed_delete_store/observed_delete_guard.h"

#include <string>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view task_identities_sql =
    "SELECT affected_identities,payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

// The item and its ancestors up the tree, 128 levels at most.
constexpr std::string_view under_observed_delete_sql =
    "WITH RECURSIVE chain(item_id,depth) AS (SELECT ?2,0 UNION ALL "
    "SELECT tree.parent_item_id,chain.depth+1 FROM chain JOIN sync_tree_items AS tree "
    "ON tree.root_key=?1 AND tree.item_id=chain.item_id "
    "WHERE tree.parent_item_id IS NOT NULL AND chain.depth<128) "
    "SELECT EXISTS(SELECT 1 FROM chain WHERE chain.depth>=128 OR EXISTS(SELECT 1 FROM observed_local_delete_scopes "
    "AS scope WHERE scope.root_key=?1 AND scope.item_id=chain.item_id AND scope.phase='unresolved'))";

struct TaskIdentities {
  std::string affected_identities;
  std::string payload;
};

sql::Result<TaskIdentities> read_task_identities(const sql::Row& row) {
  TaskIdentities t;
  return sql::RowColumns(row)(t.affected_identities)(t.payload).finish(std::move(t));
}

}  // namespace

std::expected<bool, StoreError> affected_identity_under_observed_delete(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id) {
  auto& conn = store.connection();
  auto task = conn.query_single_row(task_identities_sql, {root_key.view(), operation_id.view()}, read_task_identities,
                                    sql::Caching::uncached);
  if (!task) {
    if (task.error().is_no_rows()) return true;
    return std::unexpected(store_db_failure(StoreOperation::load, task.error()));
  }
  auto identities = json::read<std::vector<std::string>>(task->affected_identities);
  if (!identities) return true;
  if (auto envelope = json::read<PayloadEnvelope>(task->payload)) {
    if (const auto* plan = std::get_if<EncodedPayload>(&envelope->payload)) {
      if (const auto* linked = std::get_if<LinkedLane>(&plan->lane)) identities->push_back(linked->stable_item_id);
    }
  }
  for (const std::string& identity : *identities) {
    auto under = conn.query_i64(under_observed_delete_sql, {root_key.view(), identity}, sql::Caching::uncached);
    if (!under) return std::unexpected(store_db_failure(StoreOperation::load, under.error()));
    if (*under != 0) return true;
  }
  return false;
}

std::expected<bool, StoreError> observed_folder_delete_proven(StateStore&, const RootKey&, const EncodedPayload&) {
  return false;
}

}  // namespace velmora::core
