#include "store/operation_store/journal_attempt_outcome.h"

#include "store/operation_store/journal_task.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <span>
#include <variant>

#include "store/local_conflict_retirement/business_child_operation.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_counters.h"
#include "store/operation_store/journal_rows.h"
#include "store/operation_store/mutation_receipt_row.h"
#include "store/operation_store/journal_transfer_checkpoints.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "model/word_table.h"

namespace velmora::core {
namespace {

constexpr std::string_view task_row_sql =
    "SELECT intent,executor_family FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view committed_checkpoint_count_sql =
    "SELECT count(*) FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 AND committed=1";

constexpr std::string_view insert_checkpoint_sql =
    "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,range_start,"
    "range_end_exclusive,logical_bytes,content_revision,content_fingerprint,committed) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,NULL,NULL,1)";

constexpr std::string_view raise_checkpoint_revision_sql =
    "UPDATE operation_attempts SET checkpoint_revision=checkpoint_revision+1 WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2)";

// Fenced by the lease and the running state the decision was made on. ?6
// says whether the state is finished (only those keep a finish time); ?8
// whether the category counts a retry.
constexpr std::string_view record_outcome_sql =
    "UPDATE operation_attempts SET state=?4,failure_category=?5,"
    "finished_unix_ms=CASE WHEN ?6 THEN ?7 ELSE finished_unix_ms END,"
    "retry_count=CASE WHEN ?8 THEN retry_count+1 ELSE retry_count END,"
    "not_before_unix_ms=COALESCE(?10,not_before_unix_ms) "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation IS ?9 AND state='running'";

// A preserve operation whose local conflict source still holds it is started
// by the local conflict flow, never released by a prerequisite's success.
constexpr std::string_view release_settled_sql =
    "UPDATE operation_attempts AS a SET state='runnable' WHERE a.root_key=?1 AND a.state='pending' "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks t WHERE t.root_key=a.root_key AND t.operation_id=a.operation_id "
    "AND t.intent='resolve_local_conflict') "
    "AND NOT EXISTS(SELECT 1 FROM preservation_checkpoints p JOIN local_conflict_sources s ON "
    "s.root_key=p.root_key AND s.conflict_id=p.family_id AND s.generation=p.family_generation "
    "JOIN conflict_generations g ON g.root_key=s.root_key AND g.conflict_id=s.conflict_id AND "
    "g.generation=s.generation WHERE p.root_key=a.root_key AND p.operation_id=a.operation_id AND "
    "g.preservation_operation_id=a.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM operation_dependencies d WHERE d.root_key=a.root_key AND "
    "d.operation_id=a.operation_id AND COALESCE((SELECT l.state FROM operation_attempts l WHERE "
    "l.root_key=d.root_key AND l.operation_id=d.depends_on_operation_id ORDER BY l.attempt_number DESC LIMIT 1),"
    "'')<>'succeeded')";

constexpr std::int64_t max_committed_checkpoints = 512;

// The pause the service asks for before a throttled mutation is sent again.
constexpr std::int64_t remote_mutation_retry_ms = 5000;

constexpr std::array<std::string_view, 2> receipt_kind_words = {"acknowledged", "reconciled"};

// The categories of each kind, by sub-code. A timed retry is sub-code 3.
constexpr std::array<std::string_view, 4> retry_categories = {"interrupted", "offline", "retryable", "retryable"};
constexpr std::array<std::string_view, 6> blocked_categories = {
    "reconcile_mutation", "dependency", "local_collision", "quota", "permission", "persistently_open"};
// "execution_failed" is the journal's word for an attempt that failed while
// executing; no reader maps it to a category of its own, but the store's
// start-up checks accept it.
constexpr std::array<std::string_view, 2> failed_categories = {"execution_failed", "download_traffic_blocked"};
constexpr std::array<std::string_view, 6> cancelled_categories = {
    "callback_lost",        "capability_disabled",       "remote_metadata_invalidated",
    "remote_session_reset", "local_mutation_superseded", "directory_delete_cancelled"};
constexpr std::uint8_t timed_retry_sub_code = 3;

std::span<const std::string_view> categories_of(OutcomeKind kind) noexcept {
  switch (kind) {
    case OutcomeKind::retry_later: return retry_categories;
    case OutcomeKind::blocked: return blocked_categories;
    case OutcomeKind::failed: return failed_categories;
    case OutcomeKind::cancelled: return cancelled_categories;
    case OutcomeKind::succeeded: break;
  }
  return {};
}

AttemptState target_state(OutcomeKind kind) noexcept {
  switch (kind) {
    case OutcomeKind::succeeded: return AttemptState::succeeded;
    case OutcomeKind::retry_later: return AttemptState::waiting_retry;
    case OutcomeKind::blocked: return AttemptState::blocked;
    case OutcomeKind::failed: return AttemptState::terminal_failed;
    case OutcomeKind::cancelled: break;
  }
  return AttemptState::cancelled;
}

OutcomeEffect effect_of(OutcomeKind kind) noexcept {
  switch (kind) {
    case OutcomeKind::succeeded: return OutcomeEffect::attempt_succeeded;
    case OutcomeKind::retry_later: return OutcomeEffect::retry_scheduled;
    case OutcomeKind::blocked: return OutcomeEffect::attempt_blocked;
    case OutcomeKind::failed: return OutcomeEffect::attempt_failed;
    case OutcomeKind::cancelled: break;
  }
  return OutcomeEffect::attempt_cancelled;
}

// The latest attempt, proven: a number and lease that are not negative and a
// known state.
struct LatestRow {
  std::int64_t number = 0;
  AttemptState state = AttemptState::pending;
  std::optional<std::int64_t> lease;
};

std::expected<LatestRow, StoreError> read_latest(sql::Connection& conn, std::string_view root_key,
                                                 std::string_view operation_id) {
  auto row = read_latest_attempt(conn, root_key, operation_id);
  if (!row) return std::unexpected(journal_db_failure("read", row.error()));
  if (!*row) return std::unexpected(StoreError::journal("invalid_operation", "operation has no attempt"));
  const LatestAttemptRow& a = **row;
  if (a.attempt_number < 0 || (a.lease_generation && *a.lease_generation < 0) || !a.state)
    return std::unexpected(StoreError::journal("invalid_stored_data", "latest attempt"));
  return LatestRow{a.attempt_number, *a.state, a.lease_generation};
}

std::expected<std::optional<TransferCheckpointRow>, StoreError> read_checkpoint(sql::Connection& conn,
                                                                                std::string_view root_key,
                                                                                std::string_view operation_id,
                                                                                const TransferProgressReport& p) {
  auto row = read_transfer_checkpoint(conn, root_key, operation_id, p.checkpoint_kind, p.segment_ordinal);
  if (!row) return std::unexpected(journal_db_failure("read", row.error()));
  return std::move(*row);
}

bool same_checkpoint(const TransferCheckpointRow& stored, const TransferProgressReport& p) {
  return stored.committed && stored.logical_bytes == p.logical_bytes && stored.range_start == p.range_start &&
         stored.range_end_exclusive == p.range_end_exclusive;
}

bool report_is_negative(const TransferProgressReport& p) {
  return p.segment_ordinal < 0 || p.logical_bytes < 0 || (p.range_start && *p.range_start < 0) ||
         (p.range_end_exclusive && *p.range_end_exclusive < 0);
}

// The report must fit the transfer the task planned.
bool fits_transfer_plan(const TransferProgressPayload& plan, OperationIntent intent, const TransferProgressReport& p) {
  if (const auto* hydration = std::get_if<HydrationProgress>(&plan)) {
    if (intent != OperationIntent::hydrate_range || !p.range_start || !p.range_end_exclusive) return false;
    const auto ordinal = static_cast<std::uint64_t>(p.segment_ordinal);
    if (ordinal >= hydration->requested_ranges.size()) return false;
    const EncodedRange& range = hydration->requested_ranges[ordinal];
    return static_cast<std::uint64_t>(*p.range_start) == range.start &&
           static_cast<std::uint64_t>(*p.range_end_exclusive) == range.end_exclusive &&
           static_cast<std::uint64_t>(p.logical_bytes) <= range.end_exclusive - range.start;
  }
  if (const auto* snapshot = std::get_if<SnapshotProgress>(&plan)) {
    return intent == OperationIntent::refresh_resident_content && p.segment_ordinal == 0 && !p.range_start &&
           static_cast<std::uint64_t>(p.logical_bytes) <= snapshot->total_bytes;
  }
  return (intent == OperationIntent::hydrate_range || intent == OperationIntent::refresh_resident_content ||
          intent == OperationIntent::upload_content) &&
         p.segment_ordinal == 0 && !p.range_start;
}

enum class ProgressWrite : std::uint8_t { already_recorded, recorded };

// Records the checkpoint of a transfer; a stored row must say the same.
std::expected<ProgressWrite, StoreError> record_progress(StateStore& store, std::string_view root_key,
                                                         std::string_view operation_id, std::int64_t attempt_number,
                                                         const TransferProgressReport& p) {
  auto task = load_journal_task(store, *RootKey::from(root_key), *OperationId::from(operation_id));
  if (!task) return std::unexpected(StoreError::journal("invalid_stored_data", task.error().describe()));
  if (!*task) return std::unexpected(StoreError::journal("invalid_stored_data", "progress for a missing task"));
  const OperationDefinition& definition = (*task)->definition;
  if (std::holds_alternative<UploadContentPayloadV1>(definition.payload()))
    return std::unexpected(StoreError::journal("invalid_transition", "uploads record their segments as they go"));
  const auto* plan = std::get_if<TransferProgressPayload>(&definition.payload());
  if (plan == nullptr || !fits_transfer_plan(*plan, definition.intent(), p))
    return std::unexpected(StoreError::journal("invalid_operation", "progress does not fit the transfer plan"));

  sql::Connection& conn = store.connection();
  auto stored = read_checkpoint(conn, root_key, operation_id, p);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // A fingerprint is written only by the hydrated-range commit: that row is
    // not this report's to confirm.
    if (!same_checkpoint(**stored, p) || (*stored)->content_fingerprint.has_value())
      return std::unexpected(StoreError::journal("checkpoint_mismatch", "stored checkpoint differs from the report"));
    return ProgressWrite::already_recorded;
  }
  auto count = conn.query_i64(committed_checkpoint_count_sql, {root_key, operation_id});
  if (!count) return std::unexpected(journal_db_failure("read", count.error()));
  if (*count >= max_committed_checkpoints)
    return std::unexpected(StoreError::journal("invalid_operation", "checkpoint limit reached"));
  auto room = require_attempt_counter_room(conn, root_key, operation_id, attempt_number,
                                          AttemptCounter::checkpoint_revision);
  if (!room) return std::unexpected(std::move(room.error()));
  auto inserted = conn.execute(insert_checkpoint_sql, {root_key, operation_id, p.checkpoint_kind, p.segment_ordinal,
                                                       p.range_start, p.range_end_exclusive, p.logical_bytes});
  if (!inserted) return std::unexpected(journal_db_failure("write_checkpoint", inserted.error()));
  auto raised = conn.execute(raise_checkpoint_revision_sql, {root_key, operation_id});
  if (!raised) return std::unexpected(journal_db_failure("write_attempt", raised.error()));
  return ProgressWrite::recorded;
}

constexpr std::string_view insert_receipt_sql =
    "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) "
    "VALUES (?1,?2,?3,?4,'acknowledged')";

constexpr std::string_view reconcile_receipt_sql =
    "UPDATE mutation_receipts SET state='reconciled',authoritative_echo_revision=?3 WHERE root_key=?1 AND "
    "operation_id=?2 AND state='acknowledged'";

constexpr std::string_view finish_blocked_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=?4,failure_category=NULL "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state='blocked'";

std::expected<std::optional<StoredReceipt>, StoreError> read_receipt(sql::Connection& conn, std::string_view root_key,
                                                                     std::string_view operation_id) {
  auto row = read_mutation_receipt(conn, root_key, operation_id);
  if (!row) return std::unexpected(journal_db_failure("read", row.error()));
  return std::move(*row);
}

bool same_receipt_texts(const StoredReceipt& stored, const MutationReceiptReport& report) {
  return stored.client_mutation_id == report.client_mutation_id &&
         stored.request_fingerprint == report.request_fingerprint;
}

// The stored receipt already says what the report says.
bool receipt_confirms(const StoredReceipt& stored, const MutationReceiptReport& report) {
  if (report.kind == MutationReceiptKind::acknowledged) {
    return stored.state == MutationReceiptKind::acknowledged || stored.state == MutationReceiptKind::reconciled;
  }
  return stored.state == MutationReceiptKind::reconciled &&
         stored.authoritative_echo_revision == std::optional(report.authoritative_echo_revision);
}

// A receipt only moves forward: none, "acknowledged", "reconciled".
std::expected<void, StoreError> record_receipt(sql::Connection& conn, std::string_view root_key,
                                               std::string_view operation_id, const MutationReceiptReport& report) {
  auto stored = read_receipt(conn, root_key, operation_id);
  if (!stored) return std::unexpected(stored.error());
  const bool acknowledged = report.kind == MutationReceiptKind::acknowledged;
  if (!*stored) {
    if (!acknowledged) return std::unexpected(StoreError::journal("receipt_mismatch", "no receipt to reconcile"));
    auto inserted = conn.execute(insert_receipt_sql,
                                 {root_key, operation_id, report.client_mutation_id, report.request_fingerprint});
    if (!inserted) return std::unexpected(journal_db_failure("write_receipt", inserted.error()));
    return {};
  }
  const StoredReceipt& s = **stored;
  if (!same_receipt_texts(s, report)) return std::unexpected(StoreError::journal("receipt_mismatch", "other mutation"));
  if (!s.state) return std::unexpected(StoreError::journal("receipt_mismatch", "unknown receipt state"));
  if (acknowledged) return {};
  if (s.state == MutationReceiptKind::reconciled) {
    if (s.authoritative_echo_revision != std::optional(report.authoritative_echo_revision))
      return std::unexpected(StoreError::journal("receipt_mismatch", "other echo revision"));
    return {};
  }
  auto updated = conn.execute(reconcile_receipt_sql, {root_key, operation_id, report.authoritative_echo_revision});
  if (!updated) return std::unexpected(journal_db_failure("write_receipt", updated.error()));
  return {};
}

// The checks of a report on its own, before anything is read.
std::expected<void, StoreError> check_outcome(std::string_view root_key, const AttemptOutcome& o) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(o.operation_id))
    return std::unexpected(StoreError::journal("invalid_operation", "root key or operation id"));
  if ((o.lease_generation && *o.lease_generation < 0) || o.now_unix_ms < 0 ||
      (o.not_before_unix_ms && *o.not_before_unix_ms < 0))
    return std::unexpected(StoreError::journal("invalid_operation", "negative lease or time"));
  if (o.kind != OutcomeKind::succeeded && !failure_category_for_outcome(o.kind, o.sub_code))
    return std::unexpected(StoreError::journal("invalid_operation", "unknown sub-code"));
  const auto& progress = o.transfer_progress;
  if (progress &&
      (report_is_negative(*progress) || progress->range_start.has_value() != progress->range_end_exclusive.has_value()))
    return std::unexpected(StoreError::journal("invalid_operation", "negative or half progress range"));
  const auto& receipt = o.receipt;
  if (receipt && receipt->kind == MutationReceiptKind::reconciled && receipt->authoritative_echo_revision < 0)
    return std::unexpected(StoreError::journal("invalid_operation", "negative echo revision"));
  return {};
}

// What the outcome asks of the task row: its intent and executor family.
struct TaskKind {
  std::optional<OperationIntent> intent;  // none for a word outside the vocabulary
  std::optional<ExecutorFamily> family;
};

sql::Result<TaskKind> task_kind_of(const sql::Row& row) {
  TaskKind k;
  sql::RowColumns columns(row);
  columns.known_word(k.intent, operation_intent_from_word).known_word(k.family, executor_family_from_word);
  return columns.finish(k);
}

std::expected<std::optional<TaskKind>, StoreError> read_task_kind(sql::Connection& conn, std::string_view root_key,
                                                                  std::string_view operation_id) {
  auto task = sql::optional_row(conn.query_single_row(task_row_sql, {root_key, operation_id}, task_kind_of));
  if (!task) return std::unexpected(journal_db_failure("read", task.error()));
  return *task;
}

std::expected<void, StoreError> release_settled(StateStore& store, std::string_view root_key) {
  auto released = store.connection().execute(release_settled_sql, {root_key});
  if (!released) return std::unexpected(journal_db_failure("write_attempt", released.error()));
  return {};
}

using Committed = std::expected<OutcomeCommitResult, StoreError>;

// One report against the operation's stored task and latest attempt, inside
// the caller's transaction.
class OutcomeReport {
 public:
  OutcomeReport(StateStore& store, std::string_view root_key, const AttemptOutcome& outcome)
      : store_(store), conn_(store.connection()), root_(root_key), operation_id_(outcome.operation_id), o_(outcome) {}

  Committed run() {
    if (auto task = read_task(); !task) return std::unexpected(std::move(task.error()));
    auto latest = read_latest(conn_, root_, operation_id_);
    if (!latest) return std::unexpected(latest.error());
    latest_ = *latest;
    // Folder creations, renames, moves and deletes record their
    // acknowledgement with the echo expectation, not here.
    if (acknowledged() && remote_mutation())
      return std::unexpected(StoreError::journal("invalid_transition", "remote mutation acknowledgement"));
    if (!current()) return confirm_replay();
    if (auto valid = check_current(); !valid) return std::unexpected(std::move(valid.error()));
    if (o_.transfer_progress) return commit_progress();
    if (o_.receipt) return commit_receipt();
    return change_state();
  }

 private:
  bool acknowledged() const { return o_.receipt && o_.receipt->kind == MutationReceiptKind::acknowledged; }
  bool reconciled() const { return o_.receipt && o_.receipt->kind == MutationReceiptKind::reconciled; }
  bool family_is(ExecutorFamily family) const { return task_ && task_->family == family; }
  bool intent_is(OperationIntent intent) const { return task_ && task_->intent == intent; }
  bool remote_mutation() const {
    return family_is(ExecutorFamily::mutation) && task_->intent && is_namespace_mutation(*task_->intent);
  }

  // Only the latest attempt under the reported lease may change: running, or
  // parked for its echo when the echo's reconciliation arrives (such a
  // report may hold no lease).
  bool current() const {
    if (latest_.state == AttemptState::running) return o_.lease_generation == latest_.lease;
    if (latest_.state == AttemptState::blocked && reconciled())
      return !o_.lease_generation || o_.lease_generation == latest_.lease;
    return false;
  }

  std::expected<void, StoreError> read_task() {
    auto task = read_task_kind(conn_, root_, operation_id_);
    if (!task) return std::unexpected(std::move(task.error()));
    task_ = *task;
    const auto& progress = o_.transfer_progress;
    if (intent_is(OperationIntent::resolve_local_conflict))
      return std::unexpected(StoreError::journal("invalid_transition", "local conflict resolution"));
    if (progress && !task_)
      return std::unexpected(StoreError::journal("invalid_stored_data", "progress for a missing task"));
    if (progress && intent_is(OperationIntent::upload_content))
      return std::unexpected(StoreError::journal("invalid_transition", "uploads record their segments as they go"));
    return {};
  }

  // A replay: it may only confirm what the attempt already recorded.
  Committed confirm_replay() {
    if (const auto& progress = o_.transfer_progress) {
      auto stored = read_checkpoint(conn_, root_, operation_id_, *progress);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || !same_checkpoint(**stored, *progress)) {
        return std::unexpected(
            StoreError::journal("checkpoint_mismatch", "replayed progress differs from the stored row"));
      }
    }
    if (const auto& receipt = o_.receipt) {
      auto stored = read_receipt(conn_, root_, operation_id_);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || !same_receipt_texts(**stored, *receipt) || !receipt_confirms(**stored, *receipt)) {
        return std::unexpected(
            StoreError::journal("receipt_mismatch", "replayed receipt differs from the stored row"));
      }
    }
    return OutcomeCommitResult::unchanged();
  }

  std::expected<void, StoreError> check_current() const {
    const auto& progress = o_.transfer_progress;
    const auto& receipt = o_.receipt;
    const bool running = latest_.state == AttemptState::running;
    const bool timed = o_.kind == OutcomeKind::retry_later && o_.sub_code == timed_retry_sub_code;
    if (timed != o_.not_before_unix_ms.has_value())
      return std::unexpected(StoreError::journal("invalid_transition", "a timed retry comes with its time"));
    if (o_.not_before_unix_ms) {
      // Only a running remote folder creation, rename, move or delete is
      // retried at a time of its own, always 5 s after the report.
      const bool due = o_.now_unix_ms <= std::numeric_limits<std::int64_t>::max() - remote_mutation_retry_ms &&
                       *o_.not_before_unix_ms == o_.now_unix_ms + remote_mutation_retry_ms;
      if (!running || progress || receipt || !remote_mutation() || !due)
        return std::unexpected(StoreError::journal("invalid_transition", "timed retry of this attempt"));
    }
    if (progress && receipt)
      return std::unexpected(StoreError::journal("invalid_transition", "progress and receipt together"));
    if (running && o_.kind == OutcomeKind::succeeded && !receipt) {
      if (!task_)
        return std::unexpected(StoreError::journal("invalid_stored_data", "running attempt without its task"));
      // A remote mutation succeeds only once its receipt is reconciled.
      if (family_is(ExecutorFamily::mutation))
        return std::unexpected(StoreError::journal("invalid_transition", "mutation success needs its receipt"));
    }
    if (o_.progress_only && (!running || !progress))
      return std::unexpected(StoreError::journal("invalid_transition", "progress only of a running transfer"));
    return {};
  }

  Committed commit_progress() {
    if (!family_is(ExecutorFamily::transfer))
      return std::unexpected(StoreError::journal("invalid_transition", "progress for a non-transfer operation"));
    if (o_.kind != OutcomeKind::succeeded && !o_.progress_only)
      return std::unexpected(StoreError::journal("invalid_transition", "progress comes only with success"));
    auto written = record_progress(store_, root_, operation_id_, latest_.number, *o_.transfer_progress);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!o_.progress_only) return change_state();
    if (*written == ProgressWrite::already_recorded) return OutcomeCommitResult::unchanged();
    return OutcomeCommitResult{true, latest_.number, OutcomeEffect::checkpoint_recorded,
                               checkpoint_kind_code(o_.transfer_progress->checkpoint_kind)};
  }

  Committed commit_receipt() {
    if (!task_) return std::unexpected(StoreError::journal("invalid_stored_data", "receipt for a missing task"));
    if (!family_is(ExecutorFamily::mutation))
      return std::unexpected(StoreError::journal("invalid_transition", "receipt for a non-mutation operation"));
    auto settled = record_receipt(conn_, root_, operation_id_, *o_.receipt);
    if (!settled) return std::unexpected(settled.error());
    if (acknowledged()) return park_for_echo();
    if (latest_.state == AttemptState::blocked) return finish_blocked_mutation();
    return change_state();
  }

  // The service took the mutation: the attempt waits for its echo.
  Committed park_for_echo() {
    auto changed = conn_.execute(record_outcome_sql,
                                 {root_, operation_id_, latest_.number, word(AttemptState::blocked),
                                  blocked_categories[0], false, o_.now_unix_ms, false, o_.lease_generation,
                                  std::optional<std::int64_t>()});
    if (!changed) return std::unexpected(journal_db_failure("write_attempt", changed.error()));
    if (*changed != 1) return std::unexpected(StoreError::journal("stale_lease", "latest attempt moved"));
    return OutcomeCommitResult{true, latest_.number, OutcomeEffect::attempt_blocked};
  }

  // The echo arrived for a parked mutation: only success completes it.
  Committed finish_blocked_mutation() {
    if (o_.kind != OutcomeKind::succeeded)
      return std::unexpected(
          StoreError::journal("invalid_transition", "a reconciled blocked attempt can only succeed"));
    auto finished = conn_.execute(finish_blocked_sql, {root_, operation_id_, latest_.number, o_.now_unix_ms});
    if (!finished) return std::unexpected(journal_db_failure("write_attempt", finished.error()));
    if (*finished != 1) return std::unexpected(StoreError::journal("invalid_transition", "latest attempt moved"));
    auto released = release_settled(store_, root_);
    if (!released) return std::unexpected(released.error());
    return OutcomeCommitResult{true, latest_.number, OutcomeEffect::attempt_succeeded};
  }

  Committed change_state() {
    const AttemptState state = target_state(o_.kind);
    const std::optional<std::string_view> category = failure_category_for_outcome(o_.kind, o_.sub_code);
    const bool counts_retry = category == std::optional<std::string_view>("offline") || o_.not_before_unix_ms;
    if (counts_retry) {
      auto room = require_attempt_counter_room(conn_, root_, operation_id_, latest_.number, AttemptCounter::retry_count);
      if (!room) return std::unexpected(std::move(room.error()));
    }
    auto changed = conn_.execute(record_outcome_sql,
                                 {root_, operation_id_, latest_.number, word(state), category, is_finished(state),
                                  o_.now_unix_ms, counts_retry, o_.lease_generation, o_.not_before_unix_ms});
    if (!changed) return std::unexpected(journal_db_failure("write_attempt", changed.error()));
    if (*changed != 1) return std::unexpected(StoreError::journal("stale_lease", "latest attempt moved"));
    if (state == AttemptState::succeeded) {
      auto released = release_settled(store_, root_);
      if (!released) return std::unexpected(released.error());
    }
    return OutcomeCommitResult{true, latest_.number, effect_of(o_.kind)};
  }

  StateStore& store_;
  sql::Connection& conn_;
  std::string_view root_;
  std::string_view operation_id_;
  const AttemptOutcome& o_;
  std::optional<TaskKind> task_;
  LatestRow latest_;
};

// The checks of a store operation's record on its own, before anything is
// read: a state an executor can end in, a category the state pairs with, and
// an acknowledgement that says it parks the attempt for its echo.
std::expected<void, StoreError> check_record(const AttemptOutcomeRecord& record) {
  if (record.lease_generation > sql::max_integer || record.finished_unix_ms < 0)
    return std::unexpected(StoreError::journal("invalid_operation", "lease or finish time out of range"));
  switch (record.state) {
    case AttemptState::succeeded:
    case AttemptState::waiting_retry:
    case AttemptState::blocked:
    case AttemptState::terminal_failed:
    case AttemptState::cancelled:
      break;
    default:
      return std::unexpected(StoreError::journal("unsupported_outcome", std::string(word(record.state))));
  }
  // A timed retry stores its not-before time, so the two come together.
  const bool timed_retry =
      record.state == AttemptState::waiting_retry && record.failure_category == AttemptFailureCategory::retryable;
  if (timed_retry != record.not_before_unix_ms.has_value())
    return std::unexpected(StoreError::journal("invalid_transition", "a timed retry comes with its time"));
  const auto& receipt = record.receipt;
  if (receipt && receipt->kind == MutationReceiptKind::acknowledged &&
      (record.state != AttemptState::blocked || record.failure_category != AttemptFailureCategory::reconcile_mutation))
    return std::unexpected(StoreError::journal("invalid_operation", "an acknowledgement blocks for its echo"));
  return {};
}

OutcomeKind kind_of(AttemptState state) noexcept {
  switch (state) {
    case AttemptState::waiting_retry: return OutcomeKind::retry_later;
    case AttemptState::blocked: return OutcomeKind::blocked;
    case AttemptState::terminal_failed: return OutcomeKind::failed;
    case AttemptState::cancelled: return OutcomeKind::cancelled;
    default: break;
  }
  return OutcomeKind::succeeded;
}

// The sub-code of a category its kind takes; a timed retry is the later of
// the two "retryable" codes.
std::optional<std::uint8_t> sub_code_of(OutcomeKind kind, std::string_view category, bool timed) noexcept {
  const auto categories = categories_of(kind);
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (categories[i] != category) continue;
    if (kind == OutcomeKind::retry_later && category == "retryable" && timed) return timed_retry_sub_code;
    return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The report a record stands for; a category its state does not take is
// "invalid_operation". A terminal failure without a category of its own
// failed in execution.
std::expected<AttemptOutcome, StoreError> outcome_of(const OperationId& operation_id,
                                                     const AttemptOutcomeRecord& record) {
  if (auto checked = check_record(record); !checked) return std::unexpected(std::move(checked.error()));
  AttemptOutcome o;
  o.operation_id = std::string(operation_id.view());
  o.lease_generation = static_cast<std::int64_t>(record.lease_generation);
  o.not_before_unix_ms = record.not_before_unix_ms;
  o.transfer_progress = record.transfer_progress;
  o.receipt = record.receipt;
  o.now_unix_ms = record.finished_unix_ms;
  o.kind = kind_of(record.state);
  const auto& category = record.failure_category;
  const bool bare = o.kind == OutcomeKind::succeeded || (o.kind == OutcomeKind::failed && !category);
  if (bare && !category) return o;
  const auto code = category && !bare ? sub_code_of(o.kind, word(*category), record.not_before_unix_ms.has_value())
                                      : std::nullopt;
  if (!code) return std::unexpected(StoreError::journal("invalid_operation", "state and category do not pair"));
  o.sub_code = *code;
  return o;
}

std::expected<AttemptOutcomeAnswer, StoreError> answer_of(const Committed& committed) {
  if (!committed) return std::unexpected(committed.error());
  return committed->committed ? AttemptOutcomeAnswer::recorded : AttemptOutcomeAnswer::not_recorded;
}

}  // namespace

std::string_view word(MutationReceiptKind kind) noexcept { return word_in(receipt_kind_words, kind); }

std::optional<MutationReceiptKind> mutation_receipt_kind_from_word(std::string_view text) noexcept {
  return find_word<MutationReceiptKind>(receipt_kind_words, text);
}

std::expected<void, StoreError> release_settled_pending_attempts(StateStore& store, const RootKey& root_key) {
  return release_settled(store, root_key.view());
}

std::optional<std::string_view> failure_category_for_outcome(OutcomeKind kind, std::uint8_t sub_code) noexcept {
  const auto categories = categories_of(kind);
  if (sub_code >= categories.size()) return std::nullopt;
  return categories[sub_code];
}

std::expected<OutcomeCommitResult, StoreError> commit_attempt_outcome(StateStore& store, const RootKey& root_key,
                                                                      const AttemptOutcome& outcome) {
  if (auto checked = check_outcome(root_key.view(), outcome); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return OutcomeReport(store, root_key.view(), outcome).run();
}

std::expected<OutcomeCommitResult, StoreError> commit_outcome_unless_business_child(StateStore& store,
                                                                                    const RootKey& root_key,
                                                                                    const AttemptOutcome& outcome) {
  auto child = is_business_child_operation(store, root_key.view(), outcome.operation_id);
  if (!child) {
    return std::unexpected(
        StoreError::journal("invalid_stored_data", "business child check: " + child.error().describe()));
  }
  if (*child) return std::unexpected(StoreError::journal("invalid_transition", "business child operation"));
  return commit_attempt_outcome(store, root_key, outcome);
}

std::expected<OutcomeCommitResult, StoreError> commit_business_child_outcome(
    StateStore& store, const RootKey& root_key, const AttemptOutcome& outcome,
    const BusinessChildOutcomeBinding& binding) {
  if (binding.root_key != root_key.view() || binding.operation_id != outcome.operation_id ||
      outcome.lease_generation != std::optional(binding.lease_generation)) {
    return std::unexpected(StoreError::journal("invalid_transition", "the business binding names another attempt"));
  }
  return commit_attempt_outcome(store, root_key, outcome);
}

std::expected<ExecutorFamily, StoreError> operation_executor_family(StateStore& store, const RootKey& root_key,
                                                                    const OperationId& operation_id) {
  auto task = load_journal_task(store, root_key, operation_id);
  if (!task) return std::unexpected(StoreError::journal("invalid_stored_data", task.error().describe()));
  if (!*task) return std::unexpected(StoreError::journal("invalid_stored_data", "no such operation"));
  return (*task)->definition.executor_family();
}

std::expected<bool, StoreError> is_remote_mutation_operation(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  auto task = read_task_kind(store.connection(), root_key.view(), operation_id.view());
  if (!task) return std::unexpected(std::move(task.error()));
  return *task && (*task)->family == ExecutorFamily::mutation && (*task)->intent &&
         is_namespace_mutation(*(*task)->intent);
}

std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const AttemptOutcomeRecord& record) {
  auto outcome = outcome_of(operation_id, record);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return answer_of(commit_outcome_unless_business_child(store, root_key, *outcome));
}

std::expected<AttemptOutcomeAnswer, StoreError> record_business_child_attempt_outcome(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, const AttemptOutcomeRecord& record,
    const BusinessChildOutcomeBinding& binding) {
  auto outcome = outcome_of(operation_id, record);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto child = is_business_child_operation(store, root_key.view(), operation_id.view());
  if (!child) {
    return std::unexpected(
        StoreError::journal("invalid_stored_data", "business child check: " + child.error().describe()));
  }
  if (!*child) return std::unexpected(StoreError::journal("invalid_transition", "not a business child operation"));
  return answer_of(commit_business_child_outcome(store, root_key, *outcome, binding));
}

}  // namespace velmora::core
