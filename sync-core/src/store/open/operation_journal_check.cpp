#include <string>
#include <utility>
#include <vector>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_verification.h"
#include "store/db/sql.h"
#include "store/open/open_validators.h"

namespace velmora::core {

namespace {

constexpr std::string_view roots_sql = "SELECT root_key FROM sync_roots ORDER BY root_key";

StoreError refused(const StoreError& finding) {
  auto e = StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema);
  e.detail = "operation journal: " + finding.describe();
  return e;
}

std::expected<void, StoreError> verify_every_root(sql::Connection& conn) {
  auto roots = conn.query_rows(roots_sql, {}, [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
  if (!roots) return std::unexpected(store_error_at(StoreOperation::migration, roots.error()));
  for (const std::string& text : *roots) {
    auto root_key = RootKey::from(text);
    if (!root_key) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
    auto verified = verify_operation_journal(conn, *root_key);
    if (!verified) {
      // A database failure of the open itself stays one; any finding of the
      // journal keeps the store closed.
      if (verified.error().is_database()) {
        verified.error().database.operation = StoreOperation::migration;
        return verified;
      }
      return std::unexpected(refused(verified.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> check_operation_journals(sql::Connection& conn) {
  // One read transaction so every root is proven against one state of the
  // file; it is always rolled back, nothing is written. Inside the open's
  // own read transaction that one is the state.
  if (conn.in_transaction()) return verify_every_root(conn);
  auto tx = conn.begin();
  if (!tx) return std::unexpected(store_error_at(StoreOperation::migration, tx.error()));
  auto verified = verify_every_root(conn);
  tx->abandon();
  return verified;
}

}  // namespace velmora::core
