#include "operation_store/journal_attempt_outcome.h"

#include "operation_store/journal_task.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <variant>

#include "local_conflict_retirement/business_child_operation.h"
#include "operation/identifier.h"
#include "operation_store/journal_attempts.h"
#include "operation_store/journal_rows.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "word_table.h"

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
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?9 AND state='running'";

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

// The journal's word for an attempt that failed while executing; it is not a
// category the readers map, but the store's start-up checks accept it.
constexpr std::string_view execution_failed_word = "execution_failed";

constexpr std::array<std::string_view, 2> receipt_kind_words = {"acknowledged", "reconciled"};

using Category = AttemptFailureCategory;

// The categories each reported state accepts; "succeeded" takes none.
bool category_fits(AttemptState state, std::optional<Category> category) {
  if (state == AttemptState::succeeded) return !category;
  // A terminal failure without a category of its own failed in execution.
  if (state == AttemptState::terminal_failed && !category) return true;
  if (!category) return false;
  auto one_of = [&](std::initializer_list<Category> allowed) {
    return std::find(allowed.begin(), allowed.end(), *category) != allowed.end();
  };
  switch (state) {
    // A timed retry ("retryable") comes with its not-before time, checked
    // with the report.
    case AttemptState::waiting_retry:
      return one_of({Category::interrupted, Category::offline, Category::retryable});
    case AttemptState::blocked:
      return one_of({Category::reconcile_mutation, Category::dependency, Category::local_collision, Category::quota,
                     Category::permission, Category::persistently_open});
    case AttemptState::terminal_failed:
      return one_of({Category::download_traffic_blocked});
    case AttemptState::cancelled:
      return one_of({Category::callback_lost, Category::capability_disabled, Category::remote_metadata_invalidated,
                     Category::remote_session_reset, Category::local_mutation_superseded,
                     Category::directory_delete_cancelled});
    default:
      return false;
  }
}

// The latest attempt, proven: a number and lease that are not negative and a
// known state.
struct LatestAttempt {
  std::int64_t number = 0;
  AttemptState state = AttemptState::pending;
  std::optional<std::int64_t> lease;
};

std::expected<LatestAttempt, StoreError> read_latest(sql::Connection& conn, std::string_view root_key,
                                                     std::string_view operation_id) {
  auto row = read_latest_attempt(conn, root_key, operation_id);
  if (!row) return std::unexpected(journal_db_failure("read", row.error()));
  if (!*row) return std::unexpected(StoreError::journal("invalid_operation", "operation has no attempt"));
  const LatestAttemptRow& a = **row;
  if (a.attempt_number < 0 || (a.lease_generation && *a.lease_generation < 0) || !a.state)
    return std::unexpected(StoreError::journal("invalid_stored_data", "latest attempt"));
  return LatestAttempt{a.attempt_number, *a.state, a.lease_generation};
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

// Records the final checkpoint of a transfer; a stored row must say the same.
std::expected<void, StoreError> record_final_checkpoint(sql::Connection& conn, std::string_view root_key,
                                                        std::string_view operation_id, const JournalTask& task,
                                                        const TransferProgressReport& p) {
  if (task.definition.executor_family() != ExecutorFamily::transfer)
    return std::unexpected(StoreError::journal("invalid_transition", "progress for a non-transfer operation"));
  if (std::holds_alternative<UploadContentPayloadV1>(task.definition.payload()))
    return std::unexpected(StoreError::journal("invalid_transition", "uploads record their segments as they go"));
  const auto* plan = std::get_if<TransferProgressPayload>(&task.definition.payload());
  if (plan == nullptr || !fits_transfer_plan(*plan, task.definition.intent(), p))
    return std::unexpected(StoreError::journal("invalid_operation", "progress does not fit the transfer plan"));

  auto stored = read_checkpoint(conn, root_key, operation_id, p);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // A fingerprint is written only by the hydrated-range commit: that row is
    // not this report's to confirm.
    if (!same_checkpoint(**stored, p) || (*stored)->content_fingerprint.has_value())
      return std::unexpected(StoreError::journal("checkpoint_mismatch", "stored checkpoint differs from the report"));
    return {};
  }
  auto count = conn.query_i64(committed_checkpoint_count_sql, {root_key, operation_id});
  if (!count) return std::unexpected(journal_db_failure("read", count.error()));
  if (*count >= max_committed_checkpoints)
    return std::unexpected(StoreError::journal("invalid_operation", "checkpoint limit reached"));
  auto inserted = conn.execute(insert_checkpoint_sql, {root_key, operation_id, p.checkpoint_kind, p.segment_ordinal,
                                                       p.range_start, p.range_end_exclusive, p.logical_bytes});
  if (!inserted) return std::unexpected(journal_db_failure("write_checkpoint", inserted.error()));
  auto raised = conn.execute(raise_checkpoint_revision_sql, {root_key, operation_id});
  if (!raised) return std::unexpected(journal_db_failure("write_attempt", raised.error()));
  return {};
}

constexpr std::string_view receipt_sql =
    "SELECT client_mutation_id,request_fingerprint,state,authoritative_echo_revision FROM mutation_receipts "
    "WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view insert_receipt_sql =
    "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) "
    "VALUES (?1,?2,?3,?4,'acknowledged')";

constexpr std::string_view reconcile_receipt_sql =
    "UPDATE mutation_receipts SET state='reconciled',authoritative_echo_revision=?3 WHERE root_key=?1 AND "
    "operation_id=?2 AND state='acknowledged'";

constexpr std::string_view finish_blocked_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=?4,failure_category=NULL "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state='blocked'";

bool is_remote_namespace_mutation(std::optional<OperationIntent> intent) {
  return intent == OperationIntent::create_remote_folder || intent == OperationIntent::rename_remote_item ||
         intent == OperationIntent::move_remote_item || intent == OperationIntent::delete_remote_item;
}

struct StoredReceipt {
  std::string client_mutation_id;
  std::string request_fingerprint;
  std::optional<MutationReceiptKind> state;  // none for a word outside the two
  std::optional<std::int64_t> echo_revision;
};

sql::Result<StoredReceipt> receipt_of(const sql::Row& row) {
  StoredReceipt r;
  sql::RowColumns columns(row);
  columns(r.client_mutation_id)(r.request_fingerprint).known_word(r.state, mutation_receipt_kind_from_word);
  columns(r.echo_revision);
  return columns.finish(std::move(r));
}

std::expected<std::optional<StoredReceipt>, StoreError> read_receipt(sql::Connection& conn, std::string_view root_key,
                                                                     std::string_view operation_id) {
  auto row = sql::optional_row(conn.query_single_row(receipt_sql, {root_key, operation_id}, receipt_of));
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
         stored.echo_revision == std::optional(report.authoritative_echo_revision);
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
    if (s.echo_revision != std::optional(report.authoritative_echo_revision))
      return std::unexpected(StoreError::journal("receipt_mismatch", "other echo revision"));
    return {};
  }
  auto updated = conn.execute(reconcile_receipt_sql, {root_key, operation_id, report.authoritative_echo_revision});
  if (!updated) return std::unexpected(journal_db_failure("write_receipt", updated.error()));
  return {};
}

// The checks of a record on its own, before anything is read.
std::expected<void, StoreError> check_record(std::string_view root_key, std::string_view operation_id,
                                             const AttemptOutcomeRecord& record) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id))
    return std::unexpected(StoreError::journal("invalid_operation", "root key or operation id"));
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
      record.state == AttemptState::waiting_retry && record.failure_category == Category::retryable;
  if (timed_retry != record.not_before_unix_ms.has_value())
    return std::unexpected(StoreError::journal("invalid_transition", "a timed retry comes with its time"));
  if (!category_fits(record.state, record.failure_category))
    return std::unexpected(StoreError::journal("invalid_operation", "state and category do not pair"));
  const auto& progress = record.transfer_progress;
  if (progress &&
      (report_is_negative(*progress) || progress->range_start.has_value() != progress->range_end_exclusive.has_value()))
    return std::unexpected(StoreError::journal("invalid_operation", "negative or half progress range"));
  const auto& receipt = record.receipt;
  if (receipt && receipt->kind == MutationReceiptKind::reconciled && receipt->authoritative_echo_revision < 0)
    return std::unexpected(StoreError::journal("invalid_operation", "negative echo revision"));
  // An acknowledgement always parks the attempt for its echo; the record must
  // say so rather than name an outcome that will not be written.
  if (receipt && receipt->kind == MutationReceiptKind::acknowledged &&
      (record.state != AttemptState::blocked || record.failure_category != Category::reconcile_mutation))
    return std::unexpected(StoreError::journal("invalid_operation", "an acknowledgement blocks for its echo"));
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

std::expected<void, StoreError> release_settled(StateStore& store, std::string_view root_key) {
  auto released = store.connection().execute(release_settled_sql, {root_key});
  if (!released) return std::unexpected(journal_db_failure("write_attempt", released.error()));
  return {};
}

// One report against the operation's stored task and latest attempt, inside
// the caller's transaction.
class OutcomeReport {
 public:
  OutcomeReport(StateStore& store, std::string_view root_key, std::string_view operation_id,
                const AttemptOutcomeRecord& record)
      : store_(store), conn_(store.connection()), root_(root_key), operation_id_(operation_id), record_(record) {}

  std::expected<AttemptOutcomeAnswer, StoreError> run() {
    auto child = is_business_child_operation(store_, root_, operation_id_);
    if (!child) {
      return std::unexpected(
          StoreError::journal("invalid_stored_data", "business child check: " + child.error().describe()));
    }
    if (*child) return std::unexpected(StoreError::journal("invalid_transition", "business child operation"));
    if (auto task = read_task(); !task) return std::unexpected(std::move(task.error()));

    auto latest = read_latest(conn_, root_, operation_id_);
    if (!latest) return std::unexpected(latest.error());
    latest_ = *latest;
    // Folder creations, renames, moves and deletes record their
    // acknowledgement with the echo expectation, not here.
    if (acknowledged() && mutation_family() && is_remote_namespace_mutation(task_->intent))
      return std::unexpected(StoreError::journal("invalid_transition", "remote mutation acknowledgement"));

    const bool same_lease = latest_.lease == static_cast<std::int64_t>(record_.lease_generation);
    const bool current = same_lease && (latest_.state == AttemptState::running ||
                                        (latest_.state == AttemptState::blocked && reconciled()));
    if (!current) return confirm_replay();
    return record_current();
  }

 private:
  bool acknowledged() const { return record_.receipt && record_.receipt->kind == MutationReceiptKind::acknowledged; }
  bool reconciled() const { return record_.receipt && record_.receipt->kind == MutationReceiptKind::reconciled; }
  bool mutation_family() const { return task_ && task_->family == ExecutorFamily::mutation; }
  bool intent_is(OperationIntent intent) const { return task_ && task_->intent == intent; }

  std::expected<void, StoreError> read_task() {
    auto task = sql::optional_row(conn_.query_single_row(task_row_sql, {root_, operation_id_}, task_kind_of));
    if (!task) return std::unexpected(journal_db_failure("read", task.error()));
    task_ = *task;
    const auto& progress = record_.transfer_progress;
    if (intent_is(OperationIntent::resolve_local_conflict))
      return std::unexpected(StoreError::journal("invalid_transition", "local conflict resolution"));
    if (progress && !task_)
      return std::unexpected(StoreError::journal("invalid_stored_data", "progress for a missing task"));
    if (progress && intent_is(OperationIntent::upload_content))
      return std::unexpected(StoreError::journal("invalid_transition", "uploads record their segments as they go"));
    return {};
  }

  // A replay: it may only confirm what the attempt already recorded.
  std::expected<AttemptOutcomeAnswer, StoreError> confirm_replay() {
    if (const auto& progress = record_.transfer_progress) {
      auto stored = read_checkpoint(conn_, root_, operation_id_, *progress);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || !same_checkpoint(**stored, *progress)) {
        return std::unexpected(
            StoreError::journal("checkpoint_mismatch", "replayed progress differs from the stored row"));
      }
    }
    if (const auto& receipt = record_.receipt) {
      auto stored = read_receipt(conn_, root_, operation_id_);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || !same_receipt_texts(**stored, *receipt) || !receipt_confirms(**stored, *receipt)) {
        return std::unexpected(
            StoreError::journal("receipt_mismatch", "replayed receipt differs from the stored row"));
      }
    }
    return AttemptOutcomeAnswer::not_recorded;
  }

  std::expected<AttemptOutcomeAnswer, StoreError> record_current() {
    const auto& progress = record_.transfer_progress;
    const auto& receipt = record_.receipt;
    if (progress && receipt)
      return std::unexpected(StoreError::journal("invalid_transition", "progress and receipt together"));
    if (progress && record_.state != AttemptState::succeeded)
      return std::unexpected(StoreError::journal("invalid_transition", "progress comes only with success"));
    if (record_.not_before_unix_ms) {
      // Only a running remote folder creation, rename, move or delete is
      // retried at a time of its own, always 5 s after the report.
      const bool due = record_.finished_unix_ms <= std::numeric_limits<std::int64_t>::max() - remote_mutation_retry_ms &&
                       *record_.not_before_unix_ms == record_.finished_unix_ms + remote_mutation_retry_ms;
      if (latest_.state != AttemptState::running || progress || receipt || !mutation_family() ||
          !is_remote_namespace_mutation(task_->intent) || !due)
        return std::unexpected(StoreError::journal("invalid_transition", "timed retry of this attempt"));
    }
    if (record_.state == AttemptState::succeeded && latest_.state == AttemptState::running && !receipt) {
      if (!task_)
        return std::unexpected(StoreError::journal("invalid_stored_data", "running attempt without its task"));
      // A remote mutation succeeds only once its receipt is reconciled.
      if (mutation_family())
        return std::unexpected(StoreError::journal("invalid_transition", "mutation success needs its receipt"));
    }
    if (progress) {
      auto task = load_journal_task(store_, *RootKey::from(root_), *OperationId::from(operation_id_));
      if (!task) return std::unexpected(StoreError::journal("invalid_stored_data", task.error().describe()));
      if (!*task)
        return std::unexpected(StoreError::journal("invalid_stored_data", "running attempt without its task"));
      auto recorded = record_final_checkpoint(conn_, root_, operation_id_, **task, *progress);
      if (!recorded) return std::unexpected(recorded.error());
    }
    if (receipt) {
      if (!task_) return std::unexpected(StoreError::journal("invalid_stored_data", "receipt for a missing task"));
      if (!mutation_family())
        return std::unexpected(StoreError::journal("invalid_transition", "receipt for a non-mutation operation"));
      auto settled = record_receipt(conn_, root_, operation_id_, *receipt);
      if (!settled) return std::unexpected(settled.error());
      if (latest_.state == AttemptState::blocked) return finish_blocked_mutation();
    }
    return write_outcome();
  }

  // The echo arrived for a parked mutation: only success completes it.
  std::expected<AttemptOutcomeAnswer, StoreError> finish_blocked_mutation() {
    if (record_.state != AttemptState::succeeded)
      return std::unexpected(
          StoreError::journal("invalid_transition", "a reconciled blocked attempt can only succeed"));
    auto finished = conn_.execute(finish_blocked_sql, {root_, operation_id_, latest_.number, record_.finished_unix_ms});
    if (!finished) return std::unexpected(journal_db_failure("write_attempt", finished.error()));
    if (*finished != 1) return std::unexpected(StoreError::journal("invalid_transition", "latest attempt moved"));
    auto released = release_settled(store_, root_);
    if (!released) return std::unexpected(released.error());
    return AttemptOutcomeAnswer::recorded;
  }

  std::expected<AttemptOutcomeAnswer, StoreError> write_outcome() {
    std::optional<std::string_view> category =
        record_.failure_category ? std::optional<std::string_view>(word(*record_.failure_category)) : std::nullopt;
    if (record_.state == AttemptState::terminal_failed && !category) category = execution_failed_word;
    const bool counts_retry = record_.failure_category == Category::offline || record_.not_before_unix_ms;
    auto changed = conn_.execute(record_outcome_sql,
                                 {root_, operation_id_, latest_.number, word(record_.state), category,
                                  is_finished(record_.state), record_.finished_unix_ms, counts_retry,
                                  record_.lease_generation, record_.not_before_unix_ms});
    if (!changed) return std::unexpected(journal_db_failure("write_attempt", changed.error()));
    if (*changed != 1) return std::unexpected(StoreError::journal("stale_lease", "latest attempt moved"));
    if (record_.state == AttemptState::succeeded) {
      auto released = release_settled(store_, root_);
      if (!released) return std::unexpected(released.error());
    }
    return AttemptOutcomeAnswer::recorded;
  }

  StateStore& store_;
  sql::Connection& conn_;
  std::string_view root_;
  std::string_view operation_id_;
  const AttemptOutcomeRecord& record_;
  std::optional<TaskKind> task_;
  LatestAttempt latest_;
};

}  // namespace

std::string_view word(MutationReceiptKind kind) noexcept { return word_in(receipt_kind_words, kind); }

std::optional<MutationReceiptKind> mutation_receipt_kind_from_word(std::string_view text) noexcept {
  return find_word<MutationReceiptKind>(receipt_kind_words, text);
}

std::expected<void, StoreError> release_settled_pending_attempts(StateStore& store, const RootKey& root_key) {
  return release_settled(store, root_key.view());
}

std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const AttemptOutcomeRecord& record) {
  if (auto checked = check_record(root_key.view(), operation_id.view(), record); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return OutcomeReport(store, root_key.view(), operation_id.view(), record).run();
}

}  // namespace velmora::core
