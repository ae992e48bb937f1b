#include "store/reservations/bootstrap_plan_writes.h"

#include <limits>
#include <string_view>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/reservations/plan_task_rows.h"

namespace velmora::core {
namespace {

constexpr std::string_view insert_scope_sql =
    "INSERT INTO bootstrap_scopes(root_key,scope_id,virtual_path,role) VALUES (?1,?2,?3,?4)";
constexpr std::string_view scope_staged_sql =
    "SELECT EXISTS(SELECT 1 FROM bootstrap_scopes WHERE root_key=?1 AND scope_id=?2)";
constexpr std::string_view staged_item_scope_sql =
    "SELECT scope_id FROM bootstrap_tree_items WHERE root_key=?1 AND item_id=?2";
// The scope stays as first staged: moving an item between scopes is refused
// before this runs.
constexpr std::string_view upsert_item_sql =
    "INSERT INTO bootstrap_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,"
    "modified_unix_ms,tombstone,owner_id,size,content_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"
    " ON CONFLICT(root_key,item_id) DO UPDATE SET parent_item_id=excluded.parent_item_id,kind=excluded.kind,"
    "name=excluded.name,revision=excluded.revision,modified_unix_ms=excluded.modified_unix_ms,"
    "tombstone=excluded.tombstone,owner_id=excluded.owner_id,size=excluded.size,content_hash=excluded.content_hash";
constexpr std::string_view next_bootstrap_order_sql =
    "SELECT COALESCE(MAX(plan_order)+1,0) FROM bootstrap_tasks WHERE root_key=?1";

StoreError bootstrap_refusal(std::string detail) {
  StoreError e = StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return e;
}

std::expected<void, StoreError> stage_item(sql::Connection& conn, const RootKey& root_key,
                                           const BootstrapTreeItem& item) {
  auto staged_scope = conn.query_i64(scope_staged_sql, {root_key.view(), item.scope_id});
  if (!staged_scope) return std::unexpected(store_db_failure(StoreOperation::write, staged_scope.error()));
  if (*staged_scope == 0) return std::unexpected(bootstrap_refusal("bootstrap item of a scope that is not staged"));
  auto earlier = sql::optional_row(conn.query_single_row(
      staged_item_scope_sql, {root_key.view(), item.item_id}, [](const sql::Row& r) { return r.text(0); }));
  if (!earlier) return std::unexpected(store_db_failure(StoreOperation::write, earlier.error()));
  if (*earlier && **earlier != item.scope_id)
    return std::unexpected(bootstrap_refusal("bootstrap item already staged under another scope"));
  if (item.modified_unix_ms < 0) return std::unexpected(bootstrap_refusal("bootstrap item with a negative modification time"));
  auto written = conn.execute(upsert_item_sql, {root_key.view(), item.item_id, item.parent_item_id, item.scope_id,
                                                word(item.kind), item.name, item.revision, item.modified_unix_ms,
                                                item.tombstone, item.owner_id, item.size, item.content_hash});
  if (!written) return std::unexpected(store_db_failure(StoreOperation::write, written.error()));
  return {};
}

}  // namespace

std::expected<void, StoreError> store_bootstrap_scope(StateStore& store, const RootKey& root_key,
                                                      const BootstrapScope& scope) {
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    auto inserted = store.connection().execute(insert_scope_sql,
                                               {root_key.view(), scope.scope_id, scope.virtual_path, word(scope.role)});
    if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
    return {};
  });
}

std::expected<void, StoreError> store_bootstrap_batch(StateStore& store, const RootKey& root_key,
                                                      std::span<const BootstrapTreeItem> items,
                                                      std::span<const PlanTaskRecord> tasks) {
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    for (const BootstrapTreeItem& item : items) {
      if (auto staged = stage_item(conn, root_key, item); !staged) return staged;
    }
    // Read even for a batch without tasks, so a broken order column is met.
    auto next = conn.query_u64(next_bootstrap_order_sql, {root_key.view()});
    if (!next) return std::unexpected(store_db_failure(StoreOperation::write, next.error()));
    constexpr auto largest_order = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (*next > largest_order || i > largest_order - *next)
        return std::unexpected(bootstrap_refusal("bootstrap task order past the largest plan order"));
      const auto order = static_cast<std::int64_t>(*next + i);
      if (auto written = insert_plan_task(store, "bootstrap_tasks", root_key, tasks[i], order); !written)
        return written;
    }
    return {};
  });
}

}  // namespace velmora::core
