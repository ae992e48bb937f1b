#pragma once

// Turning the outcome of a store statement into the store's own answer, and
// leaving a transaction the caller gave up on. Store operations that run
// their statements one by one end in these, so a failure always carries the
// step it happened at and the library's code.

#include <cstdint>
#include <expected>
#include <utility>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The library's busy result code.
inline constexpr std::int32_t sqlite_busy_code = 5;

// The answer of a statement, or its failure (a missing row included) as
// {operation, sqlite, code}.
template <class T>
std::expected<T, StoreError> store_statement_result(StoreOperation operation, sql::Result<T> outcome) {
  if (!outcome) return std::unexpected(store_db_failure(operation, outcome.error()));
  return std::move(*outcome);
}

// A yes/no statement's answer; its checks run at `operation` (a load, or a
// migration when they vet stored rows).
inline std::expected<bool, StoreError> row_presence_result(StoreOperation operation, sql::Result<bool> outcome) {
  return store_statement_result(operation, std::move(outcome));
}

// A single-row read made while stored rows are vetted.
template <class T>
std::expected<T, StoreError> migration_row_result(sql::Result<T> outcome) {
  return store_statement_result(StoreOperation::migration, std::move(outcome));
}

// Rolls back the transaction the caller abandons because of `error` and
// answers `error`. A ROLLBACK that fails is what the caller must report
// instead ({rollback, sqlite, code}), since the abandoned writes may still be
// there; it is tried once more so the connection is not left inside the
// transaction.
inline StoreError rollback_with_error(sql::Connection& conn, sql::Transaction& tx, StoreError error) {
  auto rolled_back = tx.rollback();
  if (rolled_back) return error;
  StoreError failure = store_db_failure(StoreOperation::rollback, rolled_back.error());
  if (conn.in_transaction()) static_cast<void>(conn.execute("ROLLBACK", {}, sql::Caching::uncached));
  return failure;
}

// As rollback_with_error, except that a caller which lost the store to
// another writer (`busy`) always answers {rollback, sqlite, busy}: that is
// what makes it retry, whatever the ROLLBACK itself did.
inline StoreError rollback_with_error_or_busy(sql::Connection& conn, sql::Transaction& tx, StoreError error,
                                              bool busy) {
  StoreError out = rollback_with_error(conn, tx, std::move(error));
  if (!busy) return out;
  return StoreError::db(StoreOperation::rollback, StoreErrorKind::sqlite, sqlite_busy_code);
}

}  // namespace velmora::core
