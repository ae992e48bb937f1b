#include "store/roots/staged_collision_scan.h"

#include <optional>
#include <string>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view staged_scan_sql = "SELECT staging_collision_scan_id FROM sync_roots WHERE root_key=?1";
constexpr std::string_view delete_projection_sql =
    "DELETE FROM local_collision_projection WHERE root_key=?1 AND scan_id=?2";
// Fenced on the scan read above, so a scan staged in between is kept.
constexpr std::string_view reset_staging_sql =
    "UPDATE sync_roots SET staging_collision_scan_id=NULL, staging_collision_entry_count=0,"
    " staging_collision_digest=NULL, staging_collision_terminal_digest=NULL"
    " WHERE root_key=?1 AND staging_collision_scan_id=?2";

}  // namespace

std::expected<void, StoreError> clear_staged_collision_scan(StateStore& store, const RootKey& root_key) {
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    auto staged = sql::optional_row(
        conn.query_single_row(staged_scan_sql, {root_key.view()}, [](const sql::Row& row) { return row.opt_text(0); }));
    if (!staged) return std::unexpected(store_db_failure(StoreOperation::write, staged.error()));
    if (!*staged || !**staged) return {};
    const std::string& scan_id = ***staged;
    if (auto deleted = conn.execute(delete_projection_sql, {root_key.view(), scan_id}); !deleted)
      return std::unexpected(store_db_failure(StoreOperation::write, deleted.error()));
    if (auto reset = conn.execute(reset_staging_sql, {root_key.view(), scan_id}); !reset)
      return std::unexpected(store_db_failure(StoreOperation::write, reset.error()));
    return {};
  });
}

}  // namespace velmora::core
