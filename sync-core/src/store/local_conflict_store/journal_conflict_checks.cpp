#include "store/local_conflict_store/journal_conflict_checks.h"

#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view root_has_conflict_sources_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_sources WHERE root_key=?1)";
constexpr std::string_view task_row_sql = "SELECT 0 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

}  // namespace

std::expected<bool, StoreError> verify_root_local_conflicts(sql::Connection& conn, const RootKey& root_key) {
  auto found = conn.query_i64(root_has_conflict_sources_sql, {root_key.view()});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found == 0;
}

std::expected<bool, StoreError> is_local_only_preservation_in_progress(sql::Connection&, const RootKey&,
                                                                        const OperationId&) {
  return false;
}

std::expected<bool, StoreError> conflict_owns_operation(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> local_only_upload_sentinel(sql::Connection& conn, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  auto row = conn.query_i64(task_row_sql, {root_key.view(), operation_id.view()});
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return false;
}

}  // namespace velmora::core
