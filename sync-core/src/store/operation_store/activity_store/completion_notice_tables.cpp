#include "store/operation_store/activity_store/completion_notice_tables.h"

#include <string>
#include <string_view>

namespace velmora::core {

namespace {

constexpr std::string_view create_notice_pending_sql =
    "CREATE TEMP TABLE IF NOT EXISTS completion_notification_pending ("
    "root_key TEXT NOT NULL, operation_id TEXT NOT NULL,"
    " PRIMARY KEY (root_key, operation_id)) WITHOUT ROWID;";

// An item touched by several operations is reported once: the key is the
// item, and its kind is that of the first row inserted for it.
constexpr std::string_view create_notice_files_sql =
    "CREATE TEMP TABLE IF NOT EXISTS completion_notification_files ("
    "root_key TEXT NOT NULL, item_id TEXT NOT NULL,"
    " item_kind TEXT NOT NULL CHECK(item_kind IN ('file','folder')),"
    " PRIMARY KEY (root_key, item_id)) WITHOUT ROWID;";

constexpr std::string_view forget_notice_files_sql = "DELETE FROM temp.completion_notification_files WHERE root_key=?1";

}  // namespace

std::expected<void, StoreError> create_completion_notification_tables(StateStore& store) {
  std::string batch(create_notice_pending_sql);
  batch += create_notice_files_sql;
  if (auto created = store.connection().execute_batch(batch); !created)
    return std::unexpected(store_error_at(StoreOperation::write, created.error()));
  return {};
}

std::expected<void, StoreError> reset_completion_notification_files(StateStore& store, const RootKey& root_key) {
  auto& conn = store.connection();
  if (auto created = conn.execute_batch(create_notice_files_sql); !created)
    return std::unexpected(store_error_at(StoreOperation::write, created.error()));
  if (auto forgotten = conn.execute(forget_notice_files_sql, {root_key.view()}, sql::Caching::uncached); !forgotten)
    return std::unexpected(store_error_at(StoreOperation::write, forgotten.error()));
  return {};
}

}  // namespace velmora::core
