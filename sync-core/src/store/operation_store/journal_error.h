#pragma once

// The operation journal's failure words. Every journal refusal is a store
// error of the journal category carrying one of these words; a database
// failure is "sqlite" with the step it happened at.

#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::string_view journal_sqlite = "sqlite";
inline constexpr std::string_view journal_store = "store";
inline constexpr std::string_view journal_missing_root = "missing_root";
inline constexpr std::string_view journal_invalid_operation = "invalid_operation";
inline constexpr std::string_view journal_invalid_stored_data = "invalid_stored_data";
inline constexpr std::string_view journal_fingerprint_mismatch = "idempotency_fingerprint_mismatch";
inline constexpr std::string_view journal_checkpoint_mismatch = "checkpoint_mismatch";
inline constexpr std::string_view journal_receipt_mismatch = "receipt_mismatch";
inline constexpr std::string_view journal_unknown_dependency = "unknown_dependency";
inline constexpr std::string_view journal_dependency_cycle = "dependency_cycle";
inline constexpr std::string_view journal_invalid_transition = "invalid_transition";
inline constexpr std::string_view journal_stale_lease = "stale_lease";

// The steps a database failure of the journal is reported at.
inline constexpr std::string_view stage_begin_transaction = "begin_transaction";
inline constexpr std::string_view stage_read = "read";
inline constexpr std::string_view stage_write_definition = "write_definition";
inline constexpr std::string_view stage_write_dependency = "write_dependency";
inline constexpr std::string_view stage_write_attempt = "write_attempt";
inline constexpr std::string_view stage_write_checkpoint = "write_checkpoint";
inline constexpr std::string_view stage_write_receipt = "write_receipt";
inline constexpr std::string_view stage_commit = "commit";
inline constexpr std::string_view stage_recovery = "recovery";

inline std::unexpected<StoreError> journal_refusal(std::string_view kind, std::string detail = {}) {
  return std::unexpected(StoreError::journal(kind, std::move(detail)));
}

// A failed statement at `stage`. A column of the wrong class or out of range
// read back from the journal is stored data the writer never produced. A
// lock lost to another writer stays the database's own failure, which its
// callers retry.
inline std::unexpected<StoreError> journal_failure(std::string_view stage, const sql::DatabaseError& e) {
  if (is_malformed_column(e)) return journal_refusal(journal_invalid_stored_data, e.describe());
  if (const auto code = e.primary_code(); code == 5 || code == 6) {
    return std::unexpected(store_error_at(StoreOperation::write, e));
  }
  return std::unexpected(journal_db_failure(stage, e));
}

// Stored data the journal's writers never produce.
inline std::unexpected<StoreError> journal_broken(std::string detail) {
  return journal_refusal(journal_invalid_stored_data, std::move(detail));
}

// A yes/no question to the journal's tables; a failure is reported at `stage`.
inline std::expected<bool, StoreError> journal_ask(sql::Connection& conn, std::string_view statement,
                                                   sql::Params params, std::string_view stage = stage_read) {
  auto answer = conn.query_i64(statement, params);
  if (!answer) return journal_failure(stage, answer.error());
  return *answer != 0;
}

}  // namespace velmora::core
