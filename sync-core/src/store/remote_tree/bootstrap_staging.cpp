#include "store/remote_tree/bootstrap_staging.h"

#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view register_root_sql = "INSERT OR IGNORE INTO sync_roots(root_key) VALUES (?1)";
// Items first: they refer to their staged scope.
constexpr std::string_view delete_items_sql = "DELETE FROM bootstrap_tree_items WHERE root_key=?1";
constexpr std::string_view delete_scopes_sql = "DELETE FROM bootstrap_scopes WHERE root_key=?1";
constexpr std::string_view delete_tasks_sql = "DELETE FROM bootstrap_tasks WHERE root_key=?1";

std::expected<void, StoreError> run_all(StateStore& store, const RootKey& root_key,
                                        std::initializer_list<std::string_view> statements) {
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    for (std::string_view statement : statements) {
      auto done = store.connection().execute(statement, {root_key.view()});
      if (!done) return std::unexpected(store_db_failure(StoreOperation::write, done.error()));
    }
    return {};
  });
}

}  // namespace

std::expected<void, StoreError> clear_bootstrap_rows_for_root(StateStore& store, const RootKey& root_key) {
  return run_all(store, root_key, {delete_items_sql, delete_scopes_sql, delete_tasks_sql});
}

std::expected<void, StoreError> reset_bootstrap_staging(StateStore& store, const RootKey& root_key) {
  return run_all(store, root_key, {register_root_sql, delete_items_sql, delete_scopes_sql, delete_tasks_sql});
}

}  // namespace velmora::core
