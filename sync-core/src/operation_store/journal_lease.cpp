#include "operation_store/journal_lease.h"

#include <limits>
#include <utility>
#include <vector>

#include "json/shape.h"
#include "operation/identifier.h"
#include "operation_store/journal_insert.h"
#include "operation_store/journal_rows.h"
#include "store/db/row_columns.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view unfinished_prerequisites_sql =
    "SELECT COUNT(*) FROM operation_dependencies AS d WHERE d.root_key=?1 AND d.operation_id=?2 "
    "AND COALESCE((SELECT a.state FROM operation_attempts AS a WHERE a.root_key=d.root_key "
    "AND a.operation_id=d.depends_on_operation_id ORDER BY a.attempt_number DESC LIMIT 1), '') <> 'succeeded'";

// Fenced on the latest attempt read before: still the latest, still in the
// state the decision rested on, and no lease generation above the one read.
// The new numbers come in bound: SQL arithmetic past the largest integer
// would turn them into floating values.
constexpr std::string_view insert_lease_sql =
    "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state, lease_generation, "
    "started_unix_ms, retry_count) SELECT ?1, ?2, ?7, 'running', ?8, ?4, ?5 "
    "WHERE EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=?3 AND state=?6) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number>?3) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND lease_generation>=?8)";

// A column of the wrong class or out of range is broken stored data; any
// other failure is the database's.
constexpr std::string_view malformed_row = "malformed journal row";

// The stored number plus one, or nothing when the stored one is negative or
// already the largest that the column holds.
std::optional<std::int64_t> next_stored_number(std::int64_t stored) {
  if (stored < 0 || stored == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return stored + 1;
}

// Whether the latest attempt lets the operation start now: runnable or
// waiting for a retry whose time has come, or pending with every
// prerequisite's latest attempt succeeded.
std::expected<bool, StoreError> may_start(sql::Connection& conn, std::string_view root_key,
                                          std::string_view operation_id, const LatestAttemptRow& latest,
                                          std::int64_t now_unix_ms) {
  switch (*latest.state) {
    case AttemptState::runnable:
    case AttemptState::waiting_retry:
      return !latest.not_before_unix_ms || *latest.not_before_unix_ms <= now_unix_ms;
    case AttemptState::pending: {
      auto waiting = conn.query_i64(unfinished_prerequisites_sql, {root_key, operation_id});
      if (!waiting) return std::unexpected(store_row_failure(StoreOperation::load, waiting.error(), malformed_row));
      return *waiting == 0;
    }
    default:
      return false;
  }
}

}  // namespace

std::expected<std::optional<OperationLease>, StoreError> lease_operation_attempt(StateStore& store,
                                                                                std::string_view root_key,
                                                                                std::string_view operation_id,
                                                                                std::int64_t now_unix_ms) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id)) {
    return std::unexpected(StoreError::invalid_input("invalid root key or operation id"));
  }
  sql::Connection& conn = store.connection();
  // The lease is written only as part of the caller's transaction, which also
  // holds the checks made around it.
  if (!conn.in_transaction()) return std::unexpected(StoreError::invalid_input("lease needs a transaction"));
  auto task = load_journal_task(store, *RootKey::from(root_key), *OperationId::from(operation_id));
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(StoreError::journal("unknown_operation", std::string(operation_id)));

  // Stand-in: the journal does not yet see the conflict preservation that may
  // hold an upload, so an upload is never started from here.
  if ((*task)->definition.intent() == OperationIntent::upload_content) return std::nullopt;

  auto latest = read_latest_attempt(conn, root_key, operation_id);
  if (!latest) return std::unexpected(store_row_failure(StoreOperation::load, latest.error(), malformed_row));
  if (!*latest) return std::unexpected(StoreError::journal("missing_attempt"));
  const LatestAttemptRow& a = **latest;
  if (!a.state) return std::unexpected(StoreError::invalid_stored_data("unknown attempt state"));

  auto startable = may_start(conn, root_key, operation_id, a, now_unix_ms);
  if (!startable) return std::unexpected(std::move(startable.error()));
  if (!*startable) return std::nullopt;

  const auto number = next_stored_number(a.attempt_number);
  const auto generation = next_stored_number(a.max_lease_generation.value_or(0));
  if (!number || !generation) return std::unexpected(StoreError::invalid_stored_data("lease numbers out of range"));
  auto leased = conn.execute(insert_lease_sql, {root_key, operation_id, a.attempt_number, now_unix_ms, a.retry_count,
                                                word(*a.state), *number, *generation});
  if (!leased) return std::unexpected(store_error_at(StoreOperation::write, leased.error()));
  if (*leased != 1) return std::unexpected(StoreError::journal("lease_fence_missed"));
  return std::optional<OperationLease>(OperationLease{std::move(**task), static_cast<std::uint64_t>(*number),
                                                      static_cast<std::uint64_t>(*generation)});
}

}  // namespace velmora::core
