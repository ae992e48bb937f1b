#include "store/remote_apply/interrupted.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "store/echo/remote_apply_reads.h"
#include "store/observations/content_presence.h"
#include "operation/identifier.h"
#include "scheduler/interval_schedule.h"
#include "store/db/sql.h"
#include "store/roots/remote_apply_phase.h"

namespace velmora::core {
namespace {

// ?2 is the caller's limit plus one, so that one row too many is seen.
// A payload that is not JSON at all cannot be a restoration; json_type on it
// would fail the whole listing instead.
constexpr std::string_view list_open_sql =
    "SELECT k.operation_id,k.idempotency_key,k.attempt_number,k.item_id,k.revision,k.link_token,"
    "k.identity_generation,k.effect,k.expected_prior_presence,k.phase FROM remote_apply_checkpoints k JOIN "
    "operation_attempts a ON a.root_key=k.root_key AND a.operation_id=k.operation_id AND "
    "a.attempt_number=k.attempt_number WHERE k.root_key=?1 AND k.phase<>'writer_committed' AND "
    "k.terminal_disposition IS NULL AND a.state IN ('running','waiting_retry') AND NOT EXISTS(SELECT 1 FROM "
    "operation_tasks t WHERE t.root_key=k.root_key AND t.operation_id=k.operation_id AND CASE WHEN "
    "json_valid(t.payload) THEN json_type(t.payload,'$.payload.NamespaceRestorationV1')='object' ELSE 0 END) "
    "ORDER BY k.operation_id LIMIT ?2";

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

constexpr std::string_view latest_attempt_sql =
    "SELECT state,not_before_unix_ms FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND "
    "attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2)";

StoreError broken(std::string detail) { return StoreError::invalid_stored_data(std::move(detail)); }

// Reads and checks one listed row. A column that cannot be read is a
// database failure; a value that breaks a rule is broken stored data.
std::expected<OpenRemoteApplyCheckpoint, std::variant<sql::DatabaseError, StoreError>> decode_row(const sql::Row& r) {
  using Failed = std::unexpected<std::variant<sql::DatabaseError, StoreError>>;
  auto operation_id = r.text(0);
  if (!operation_id) return Failed(operation_id.error());
  auto idempotency_key = r.text(1);
  if (!idempotency_key) return Failed(idempotency_key.error());
  auto attempt = r.i64(2);
  if (!attempt) return Failed(attempt.error());
  auto item_id = r.text(3);
  if (!item_id) return Failed(item_id.error());
  auto revision = r.i64(4);
  if (!revision) return Failed(revision.error());
  auto token = r.blob(5);
  if (!token) return Failed(token.error());
  auto generation = r.i64(6);
  if (!generation) return Failed(generation.error());
  auto effect_text = r.text(7);
  if (!effect_text) return Failed(effect_text.error());
  auto presence_text = r.text(8);
  if (!presence_text) return Failed(presence_text.error());
  auto phase_text = r.text(9);
  if (!phase_text) return Failed(phase_text.error());

  if (*attempt <= 0) return Failed(broken("open checkpoint attempt number"));
  if (*revision < 0) return Failed(broken("open checkpoint revision"));
  auto link_token = LinkToken::from_bytes(*token);
  if (!link_token) return Failed(broken("open checkpoint link token"));
  if (*generation < 1) return Failed(broken("open checkpoint identity generation"));
  auto effect = parse_remote_apply_effect(*effect_text);
  if (!effect) return Failed(effect.error());
  auto presence = parse_content_presence(*presence_text);
  if (!presence) return Failed(presence.error());
  auto phase = parse_remote_apply_phase(*phase_text);
  if (!phase) return Failed(phase.error());

  RemoteApplyCheckpointRecord values;
  values.operation_id = std::move(*operation_id);
  values.idempotency_key = std::move(*idempotency_key);
  values.item_id = std::move(*item_id);
  values.attempt_number = static_cast<std::uint64_t>(*attempt);
  values.revision = static_cast<std::uint64_t>(*revision);
  values.link_token = *link_token;
  values.identity_generation = static_cast<std::uint64_t>(*generation);
  values.effect = *effect;
  values.expected_prior_presence = *presence;
  values.phase = *phase;
  auto record = build_remote_apply_checkpoint(std::move(values));
  if (!record) return Failed(broken("open checkpoint identifiers"));
  return std::move(*record);
}

struct LatestAttempt {
  std::string state;
  std::optional<std::int64_t> not_before_unix_ms;
};

sql::Result<LatestAttempt> read_latest_attempt(const sql::Row& r) {
  auto state = r.text(0);
  if (!state) return std::unexpected(state.error());
  auto not_before = r.opt_i64(1);
  if (!not_before) return std::unexpected(not_before.error());
  return LatestAttempt{std::move(*state), *not_before};
}

}  // namespace

std::expected<std::vector<OpenRemoteApplyCheckpoint>, StoreError> list_open_remote_apply_checkpoints(
    StateStore& store, std::string_view root_key, std::size_t limit) {
  if (!is_bounded_identifier(root_key) || limit < 1 || limit > max_open_remote_apply_checkpoint_listing)
    return std::unexpected(StoreError::invalid_input("open checkpoint listing arguments"));

  // The row reader can only stop the query with a database error; a broken
  // row is kept here and reported in its place.
  std::optional<StoreError> refusal;
  std::size_t read = 0;
  auto rows = store.connection().query_rows(
      list_open_sql, {root_key, static_cast<std::int64_t>(limit) + 1},
      [&](const sql::Row& r) -> sql::Result<OpenRemoteApplyCheckpoint> {
        auto row = decode_row(r);
        if (!row) {
          if (auto* e = std::get_if<sql::DatabaseError>(&row.error())) return std::unexpected(std::move(*e));
          refusal = std::move(std::get<StoreError>(row.error()));
        } else if (++read > limit) {
          refusal = broken("more open remote-apply checkpoints than the limit");
        } else {
          return std::move(*row);
        }
        sql::DatabaseError stop;
        stop.kind = sql::DatabaseErrorKind::value_conversion_failure;
        stop.message = "listing stopped at a refused row";
        return std::unexpected(std::move(stop));
      });
  if (refusal) return std::unexpected(std::move(*refusal));
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

std::expected<InterruptedAttemptOutcome, StoreError> retry_interrupted_remote_apply_attempt(
    StateStore& store, std::string_view root_key, std::string_view operation_id, std::int64_t now_unix_ms) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id) || now_unix_ms < 0)
    return std::unexpected(StoreError::invalid_input("interrupted attempt arguments"));
  const auto due = retry_not_before(0, RetryHint::after(interrupted_remote_apply_retry_delay_ms), 0,
                                    static_cast<std::uint64_t>(now_unix_ms));
  if (due.kind != RetryDecision::Kind::RetryAt ||
      due.not_before_unix_ms > sql::max_integer)
    return std::unexpected(StoreError::invalid_input("interrupted attempt retry time overflows"));
  const auto not_before = static_cast<std::int64_t>(due.not_before_unix_ms);

  auto& conn = store.connection();
  auto changed = conn.execute(retry_interrupted_sql, {root_key, operation_id, not_before, now_unix_ms});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1)
    return std::unexpected(StoreError::invalid_input("no interrupted running attempt with an open checkpoint"));

  auto latest = conn.query_single_row(latest_attempt_sql, {root_key, operation_id}, read_latest_attempt);
  if (!latest) return std::unexpected(store_db_failure(StoreOperation::load, latest.error()));
  if (latest->state == "waiting_retry" && latest->not_before_unix_ms)
    return InterruptedAttemptOutcome{InterruptedAttemptOutcome::WaitingRetry{*latest->not_before_unix_ms}};
  if (latest->state == "terminal_failed" && !latest->not_before_unix_ms)
    return InterruptedAttemptOutcome{InterruptedAttemptOutcome::TerminalFailed{}};
  return std::unexpected(broken("latest attempt contradicts the interrupted-attempt update"));
}

}  // namespace velmora::core
