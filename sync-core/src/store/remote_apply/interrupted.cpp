#include "store/remote_apply/interrupted.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/operation_store/journal_rows.h"
#include "store/operation_store/remote_apply_checkpoint_row.h"
#include "model/scheduler/interval_schedule.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?2 is the caller's limit plus one, so that one row too many is seen.
// A payload that is not JSON at all cannot be a restoration; json_type on it
// would fail the whole listing instead.
constexpr auto list_open_text =
    "SELECT " + remote_apply_checkpoint_columns +
    " FROM remote_apply_checkpoints AS checkpoint JOIN operation_attempts AS attempt"
    " ON attempt.root_key=checkpoint.root_key AND attempt.operation_id=checkpoint.operation_id"
    " AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE checkpoint.root_key=?1 AND checkpoint.phase<>'writer_committed'"
    " AND checkpoint.terminal_disposition IS NULL AND attempt.state IN ('running','waiting_retry')"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=checkpoint.root_key"
    " AND task.operation_id=checkpoint.operation_id AND CASE WHEN json_valid(task.payload)"
    " THEN json_type(task.payload,'$.payload.NamespaceRestorationV1')='object' ELSE 0 END)"
    " ORDER BY checkpoint.operation_id LIMIT ?2";
constexpr std::string_view list_open_sql = list_open_text;

// ?1 root, ?2 operation, ?3 due time, ?4 now. SQLite evaluates every SET
// expression on the row as it was before the update, so retry_count in the
// CASEs is the old count. A started effect may already be on disk: giving it
// up would leave the placeholder half-applied, so it is always retried.
constexpr std::string_view retry_interrupted_sql =
    "UPDATE operation_attempts SET "
    "state=CASE WHEN retry_count IN (0,1) OR EXISTS(SELECT 1 FROM remote_apply_checkpoints k WHERE "
    "k.root_key=operation_attempts.root_key AND k.operation_id=operation_attempts.operation_id AND "
    "k.attempt_number=operation_attempts.attempt_number AND k.phase IN ('effect_started','platform_acknowledged')) "
    "THEN 'waiting_retry' ELSE 'terminal_failed' END,"
    "failure_category=CASE WHEN retry_count IN (0,1) OR EXISTS(SELECT 1 FROM remote_apply_checkpoints k WHERE "
    "k.root_key=operation_attempts.root_key AND k.operation_id=operation_attempts.operation_id AND "
    "k.attempt_number=operation_attempts.attempt_number AND k.phase IN ('effect_started','platform_acknowledged')) "
    "THEN 'interrupted' ELSE 'execution_failed' END,"
    "retry_count=CASE WHEN retry_count IN (0,1) THEN retry_count+1 ELSE retry_count END,"
    "not_before_unix_ms=CASE WHEN retry_count IN (0,1) OR EXISTS(SELECT 1 FROM remote_apply_checkpoints k WHERE "
    "k.root_key=operation_attempts.root_key AND k.operation_id=operation_attempts.operation_id AND "
    "k.attempt_number=operation_attempts.attempt_number AND k.phase IN ('effect_started','platform_acknowledged')) "
    "THEN ?3 ELSE NULL END,"
    "finished_unix_ms=CASE WHEN retry_count=2 AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints k WHERE "
    "k.root_key=operation_attempts.root_key AND k.operation_id=operation_attempts.operation_id AND "
    "k.attempt_number=operation_attempts.attempt_number AND k.phase IN ('effect_started','platform_acknowledged')) "
    "THEN ?4 ELSE NULL END "
    "WHERE root_key=?1 AND operation_id=?2 AND state='running' AND retry_count IN (0,1,2) AND EXISTS(SELECT 1 FROM "
    "remote_apply_checkpoints k WHERE k.root_key=operation_attempts.root_key AND "
    "k.operation_id=operation_attempts.operation_id AND k.attempt_number=operation_attempts.attempt_number AND "
    "k.phase<>'writer_committed' AND k.terminal_disposition IS NULL)";

}  // namespace

std::expected<std::vector<OpenRemoteApplyCheckpoint>, StoreError> list_open_remote_apply_checkpoints(
    StateStore& store, const RootKey& root_key, std::size_t limit) {
  if (limit < 1 || limit > max_open_remote_apply_checkpoint_listing)
    return std::unexpected(StoreError::invalid_input("open checkpoint listing arguments"));

  auto rows =
      read_remote_apply_checkpoints(store, list_open_sql, {root_key.view(), static_cast<std::int64_t>(limit) + 1});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() > limit)
    return broken_stored_data("more open remote-apply checkpoints than the limit");
  return std::move(*rows);
}

std::expected<InterruptedAttemptOutcome, StoreError> retry_interrupted_remote_apply_attempt(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  if (now_unix_ms < 0)
    return std::unexpected(StoreError::invalid_input("interrupted attempt arguments"));
  const auto due = retry_not_before(0, RetryHint::after(interrupted_remote_apply_retry_delay_ms), 0,
                                    static_cast<std::uint64_t>(now_unix_ms));
  if (due.kind != RetryDecision::Kind::RetryAt ||
      due.not_before_unix_ms > sql::max_integer)
    return std::unexpected(StoreError::invalid_input("interrupted attempt retry time overflows"));
  const auto not_before = static_cast<std::int64_t>(due.not_before_unix_ms);

  auto& conn = store.connection();
  auto changed = conn.execute(retry_interrupted_sql, {root_key.view(), operation_id.view(), not_before, now_unix_ms});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1)
    return std::unexpected(StoreError::invalid_input("no interrupted running attempt with an open checkpoint"));

  auto latest = read_latest_attempt(conn, root_key.view(), operation_id.view());
  if (!latest) return std::unexpected(store_db_failure(StoreOperation::load, latest.error()));
  // The update above just changed this operation's attempt, so there is one.
  if (*latest && (*latest)->state == AttemptState::waiting_retry && (*latest)->not_before_unix_ms)
    return InterruptedAttemptOutcome{InterruptedAttemptOutcome::WaitingRetry{*(*latest)->not_before_unix_ms}};
  if (*latest && (*latest)->state == AttemptState::terminal_failed && !(*latest)->not_before_unix_ms)
    return InterruptedAttemptOutcome{InterruptedAttemptOutcome::TerminalFailed{}};
  return broken_stored_data("latest attempt contradicts the interrupted-attempt update");
}

}  // namespace velmora::core
