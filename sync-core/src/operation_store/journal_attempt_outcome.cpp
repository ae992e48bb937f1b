#include "operation_store/journal_attempt_outcome.h"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "local_conflict_retirement/business_child_operation.h"
#include "operation/identifier.h"
#include "operation_store/journal_lease.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view task_row_sql =
    "SELECT intent,executor_family FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view latest_attempt_sql =
    "SELECT attempt_number,state,lease_generation FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1";

constexpr std::string_view checkpoint_sql =
    "SELECT committed,logical_bytes,range_start,range_end_exclusive,content_fingerprint FROM transfer_checkpoints "
    "WHERE root_key=?1 AND operation_id=?2 AND checkpoint_kind=?3 AND segment_ordinal=?4";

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
    "retry_count=CASE WHEN ?8 THEN retry_count+1 ELSE retry_count END "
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

StoreError failure(std::string_view category, std::string detail = {}) {
  return StoreError::journal(std::string(category), std::move(detail));
}
StoreError db_failure(std::string_view stage, const sql::DatabaseError& e) {
  return failure("sqlite", std::string(stage) + ": " + e.describe());
}

using Category = AttemptFailureCategory;

// The categories each reported state accepts; "succeeded" takes none.
bool category_fits(AttemptState state, std::optional<Category> category) {
  if (state == AttemptState::succeeded) return !category;
  if (!category) return false;
  auto one_of = [&](std::initializer_list<Category> allowed) {
    return std::find(allowed.begin(), allowed.end(), *category) != allowed.end();
  };
  switch (state) {
    // A timed retry ("retryable") must store its not-before time and count
    // the retry; a report has no time to give, so it is refused rather than
    // written in a form the store would refuse at its next start.
    case AttemptState::waiting_retry:
      return one_of({Category::interrupted, Category::offline});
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

struct LatestAttempt {
  std::int64_t number = 0;
  AttemptState state = AttemptState::pending;
  std::optional<std::int64_t> lease;
};

std::expected<LatestAttempt, StoreError> read_latest_attempt(sql::Connection& conn, std::string_view root_key,
                                                             std::string_view operation_id) {
  struct Raw {
    std::int64_t number;
    std::string state;
    std::optional<std::int64_t> lease;
  };
  auto raw = conn.query_single_row(latest_attempt_sql, {root_key, operation_id},
                                   [](const sql::Row& row) -> sql::Result<Raw> {
                                     auto n = row.i64(0);
                                     if (!n) return std::unexpected(n.error());
                                     auto s = row.text(1);
                                     if (!s) return std::unexpected(s.error());
                                     auto l = row.opt_i64(2);
                                     if (!l) return std::unexpected(l.error());
                                     return Raw{*n, std::move(*s), *l};
                                   });
  if (!raw && raw.error().is_no_rows()) return std::unexpected(failure("invalid_operation", "operation has no attempt"));
  if (!raw) return std::unexpected(db_failure("read", raw.error()));
  auto state = attempt_state_from_word(raw->state);
  if (raw->number < 0 || (raw->lease && *raw->lease < 0) || !state)
    return std::unexpected(failure("invalid_stored_data", "latest attempt"));
  return LatestAttempt{raw->number, *state, raw->lease};
}

struct StoredCheckpoint {
  bool committed = false;
  std::int64_t logical_bytes = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;
  bool has_fingerprint = false;
};

std::expected<std::optional<StoredCheckpoint>, StoreError> read_checkpoint(sql::Connection& conn,
                                                                           std::string_view root_key,
                                                                           std::string_view operation_id,
                                                                           const TransferProgressReport& p) {
  auto row = conn.query_single_row(
      checkpoint_sql, {root_key, operation_id, p.checkpoint_kind, p.segment_ordinal},
      [](const sql::Row& r) -> sql::Result<StoredCheckpoint> {
        auto committed = r.i64(0);
        if (!committed) return std::unexpected(committed.error());
        auto bytes = r.i64(1);
        if (!bytes) return std::unexpected(bytes.error());
        auto start = r.opt_i64(2);
        if (!start) return std::unexpected(start.error());
        auto end = r.opt_i64(3);
        if (!end) return std::unexpected(end.error());
        auto fingerprint = r.opt_text(4);
        if (!fingerprint) return std::unexpected(fingerprint.error());
        return StoredCheckpoint{*committed == 1, *bytes, *start, *end, fingerprint->has_value()};
      });
  if (!row && row.error().is_no_rows()) return std::nullopt;
  if (!row) return std::unexpected(db_failure("read", row.error()));
  return std::optional<StoredCheckpoint>(*row);
}

bool same_checkpoint(const StoredCheckpoint& stored, const TransferProgressReport& p) {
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
                                                        std::string_view operation_id, const StoredOperationTask& task,
                                                        const TransferProgressReport& p) {
  if (task.definition.executor_family() != ExecutorFamily::transfer)
    return std::unexpected(failure("invalid_transition", "progress for a non-transfer operation"));
  if (std::holds_alternative<UploadContentPayloadV1>(task.definition.payload()))
    return std::unexpected(failure("invalid_transition", "uploads record their segments as they go"));
  const auto* plan = std::get_if<TransferProgressPayload>(&task.definition.payload());
  if (plan == nullptr || !fits_transfer_plan(*plan, task.definition.intent(), p))
    return std::unexpected(failure("invalid_operation", "progress does not fit the transfer plan"));

  auto stored = read_checkpoint(conn, root_key, operation_id, p);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // A fingerprint is written only by the hydrated-range commit: that row is
    // not this report's to confirm.
    if (!same_checkpoint(**stored, p) || (*stored)->has_fingerprint)
      return std::unexpected(failure("checkpoint_mismatch", "stored checkpoint differs from the report"));
    return {};
  }
  auto count = conn.query_i64(committed_checkpoint_count_sql, {root_key, operation_id});
  if (!count) return std::unexpected(db_failure("read", count.error()));
  if (*count >= max_committed_checkpoints)
    return std::unexpected(failure("invalid_operation", "checkpoint limit reached"));
  auto inserted = conn.execute(insert_checkpoint_sql, {root_key, operation_id, p.checkpoint_kind, p.segment_ordinal,
                                                       p.range_start, p.range_end_exclusive, p.logical_bytes});
  if (!inserted) return std::unexpected(db_failure("write_checkpoint", inserted.error()));
  auto raised = conn.execute(raise_checkpoint_revision_sql, {root_key, operation_id});
  if (!raised) return std::unexpected(db_failure("write_attempt", raised.error()));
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

bool is_remote_namespace_mutation(std::string_view intent) {
  for (OperationIntent i : {OperationIntent::create_remote_folder, OperationIntent::rename_remote_item,
                            OperationIntent::move_remote_item, OperationIntent::delete_remote_item}) {
    if (intent == word(i)) return true;
  }
  return false;
}

struct StoredReceipt {
  std::string client_mutation_id;
  std::string request_fingerprint;
  std::string state;
  std::optional<std::int64_t> echo_revision;
};

std::expected<std::optional<StoredReceipt>, StoreError> read_receipt(sql::Connection& conn, std::string_view root_key,
                                                                     std::string_view operation_id) {
  auto row = conn.query_single_row(receipt_sql, {root_key, operation_id},
                                   [](const sql::Row& r) -> sql::Result<StoredReceipt> {
                                     StoredReceipt out;
                                     auto id = r.text(0);
                                     if (!id) return std::unexpected(id.error());
                                     auto fingerprint = r.text(1);
                                     if (!fingerprint) return std::unexpected(fingerprint.error());
                                     auto state = r.text(2);
                                     if (!state) return std::unexpected(state.error());
                                     auto revision = r.opt_i64(3);
                                     if (!revision) return std::unexpected(revision.error());
                                     return StoredReceipt{*id, *fingerprint, *state, *revision};
                                   });
  if (!row && row.error().is_no_rows()) return std::nullopt;
  if (!row) return std::unexpected(db_failure("read", row.error()));
  return std::optional<StoredReceipt>(std::move(*row));
}

bool same_receipt_texts(const StoredReceipt& stored, const MutationReceiptReport& report) {
  return stored.client_mutation_id == report.client_mutation_id &&
         stored.request_fingerprint == report.request_fingerprint;
}

// A receipt only moves forward: none, "acknowledged", "reconciled".
std::expected<void, StoreError> record_receipt(sql::Connection& conn, std::string_view root_key,
                                               std::string_view operation_id, const MutationReceiptReport& report) {
  auto stored = read_receipt(conn, root_key, operation_id);
  if (!stored) return std::unexpected(stored.error());
  const bool acknowledged = report.kind == MutationReceiptKind::acknowledged;
  if (!*stored) {
    if (!acknowledged) return std::unexpected(failure("receipt_mismatch", "no receipt to reconcile"));
    auto inserted = conn.execute(insert_receipt_sql,
                                 {root_key, operation_id, report.client_mutation_id, report.request_fingerprint});
    if (!inserted) return std::unexpected(db_failure("write_receipt", inserted.error()));
    return {};
  }
  const StoredReceipt& s = **stored;
  if (!same_receipt_texts(s, report)) return std::unexpected(failure("receipt_mismatch", "other mutation"));
  if (acknowledged) {
    if (s.state != "acknowledged" && s.state != "reconciled")
      return std::unexpected(failure("receipt_mismatch", "unknown receipt state"));
    return {};
  }
  if (s.state == "reconciled") {
    if (s.echo_revision != std::optional(report.authoritative_echo_revision))
      return std::unexpected(failure("receipt_mismatch", "other echo revision"));
    return {};
  }
  if (s.state != "acknowledged") return std::unexpected(failure("receipt_mismatch", "unknown receipt state"));
  auto updated = conn.execute(reconcile_receipt_sql, {root_key, operation_id, report.authoritative_echo_revision});
  if (!updated) return std::unexpected(db_failure("write_receipt", updated.error()));
  return {};
}

}  // namespace

std::expected<void, StoreError> release_settled_pending_attempts(StateStore& store, std::string_view root_key) {
  auto released = store.connection().execute(release_settled_sql, {root_key});
  if (!released) return std::unexpected(db_failure("write_attempt", released.error()));
  return {};
}

std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, std::string_view root_key,
                                                                       std::string_view operation_id,
                                                                       const AttemptOutcomeRecord& record) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id))
    return std::unexpected(failure("invalid_operation", "root key or operation id"));
  if (record.lease_generation > sql::max_integer ||
      record.finished_unix_ms < 0)
    return std::unexpected(failure("invalid_operation", "lease or finish time out of range"));
  switch (record.state) {
    case AttemptState::succeeded:
    case AttemptState::waiting_retry:
    case AttemptState::blocked:
    case AttemptState::terminal_failed:
    case AttemptState::cancelled:
      break;
    default:
      return std::unexpected(failure("unsupported_outcome", std::string(word(record.state))));
  }
  if (!category_fits(record.state, record.failure_category))
    return std::unexpected(failure("invalid_operation", "state and category do not pair"));
  const std::optional<TransferProgressReport>& progress = record.transfer_progress;
  const std::optional<MutationReceiptReport>& receipt = record.receipt;
  if (progress && (report_is_negative(*progress) || progress->range_start.has_value() !=
                                                        progress->range_end_exclusive.has_value()))
    return std::unexpected(failure("invalid_operation", "negative or half progress range"));
  const bool acknowledged = receipt && receipt->kind == MutationReceiptKind::acknowledged;
  const bool reconciled = receipt && receipt->kind == MutationReceiptKind::reconciled;
  if (reconciled && receipt->authoritative_echo_revision < 0)
    return std::unexpected(failure("invalid_operation", "negative echo revision"));
  // An acknowledgement always parks the attempt for its echo; the record must
  // say so rather than name an outcome that will not be written.
  if (acknowledged &&
      (record.state != AttemptState::blocked || record.failure_category != Category::reconcile_mutation))
    return std::unexpected(failure("invalid_operation", "an acknowledgement blocks for its echo"));

  auto& conn = store.connection();
  auto child = is_business_child_operation(store, root_key, operation_id);
  if (!child) return std::unexpected(failure("invalid_stored_data", "business child check: " + child.error().describe()));
  if (*child) return std::unexpected(failure("invalid_transition", "business child operation"));

  auto task_row = conn.query_single_row(task_row_sql, {root_key, operation_id},
                                        [](const sql::Row& row) -> sql::Result<std::pair<std::string, std::string>> {
                                          auto intent = row.text(0);
                                          if (!intent) return std::unexpected(intent.error());
                                          auto family = row.text(1);
                                          if (!family) return std::unexpected(family.error());
                                          return std::pair{std::move(*intent), std::move(*family)};
                                        });
  if (!task_row && !task_row.error().is_no_rows()) return std::unexpected(db_failure("read", task_row.error()));
  const std::optional<std::string> intent = task_row ? std::optional(task_row->first) : std::nullopt;
  const bool mutation_family = task_row && task_row->second == word(ExecutorFamily::mutation);
  if (intent == word(OperationIntent::resolve_local_conflict))
    return std::unexpected(failure("invalid_transition", "local conflict resolution"));
  if (progress && !intent) return std::unexpected(failure("invalid_stored_data", "progress for a missing task"));
  if (progress && intent == word(OperationIntent::upload_content))
    return std::unexpected(failure("invalid_transition", "uploads record their segments as they go"));

  auto latest = read_latest_attempt(conn, root_key, operation_id);
  if (!latest) return std::unexpected(latest.error());
  // Folder creations, renames, moves and deletes record their acknowledgement
  // with the echo expectation, not here.
  if (acknowledged && mutation_family && intent && is_remote_namespace_mutation(*intent))
    return std::unexpected(failure("invalid_transition", "remote mutation acknowledgement"));

  const bool same_lease = latest->lease == static_cast<std::int64_t>(record.lease_generation);
  const bool current = same_lease && (latest->state == AttemptState::running ||
                                      (latest->state == AttemptState::blocked && reconciled));
  if (!current) {
    // A replay: it may only confirm what the attempt already recorded.
    if (progress) {
      auto stored = read_checkpoint(conn, root_key, operation_id, *progress);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || !same_checkpoint(**stored, *progress))
        return std::unexpected(failure("checkpoint_mismatch", "replayed progress differs from the stored row"));
    }
    if (receipt) {
      auto stored = read_receipt(conn, root_key, operation_id);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || !same_receipt_texts(**stored, *receipt))
        return std::unexpected(failure("receipt_mismatch", "replayed receipt differs from the stored row"));
      const bool confirmed =
          acknowledged ? ((*stored)->state == "acknowledged" || (*stored)->state == "reconciled")
                       : ((*stored)->state == "reconciled" &&
                          (*stored)->echo_revision == std::optional(receipt->authoritative_echo_revision));
      if (!confirmed) return std::unexpected(failure("receipt_mismatch", "replayed receipt differs from the stored row"));
    }
    return AttemptOutcomeAnswer::not_recorded;
  }

  if (progress && receipt) return std::unexpected(failure("invalid_transition", "progress and receipt together"));
  if (progress && record.state != AttemptState::succeeded)
    return std::unexpected(failure("invalid_transition", "progress comes only with success"));
  if (record.state == AttemptState::succeeded && latest->state == AttemptState::running && !receipt) {
    if (!task_row) return std::unexpected(failure("invalid_stored_data", "running attempt without its task"));
    // A remote mutation succeeds only once its receipt is reconciled.
    if (mutation_family) return std::unexpected(failure("invalid_transition", "mutation success needs its receipt"));
  }
  if (progress) {
    auto task = load_operation_task(conn, root_key, operation_id);
    if (!task) return std::unexpected(failure("invalid_stored_data", task.error().describe()));
    if (!*task) return std::unexpected(failure("invalid_stored_data", "running attempt without its task"));
    auto recorded = record_final_checkpoint(conn, root_key, operation_id, **task, *progress);
    if (!recorded) return std::unexpected(recorded.error());
  }
  if (receipt) {
    if (!task_row) return std::unexpected(failure("invalid_stored_data", "receipt for a missing task"));
    if (!mutation_family) return std::unexpected(failure("invalid_transition", "receipt for a non-mutation operation"));
    auto settled = record_receipt(conn, root_key, operation_id, *receipt);
    if (!settled) return std::unexpected(settled.error());
    if (latest->state == AttemptState::blocked) {
      // The echo arrived for a parked mutation: only success completes it.
      if (record.state != AttemptState::succeeded)
        return std::unexpected(failure("invalid_transition", "a reconciled blocked attempt can only succeed"));
      auto finished = conn.execute(finish_blocked_sql, {root_key, operation_id, latest->number,
                                                        record.finished_unix_ms});
      if (!finished) return std::unexpected(db_failure("write_attempt", finished.error()));
      if (*finished != 1) return std::unexpected(failure("invalid_transition", "latest attempt moved"));
      auto released = release_settled_pending_attempts(store, root_key);
      if (!released) return std::unexpected(released.error());
      return AttemptOutcomeAnswer::recorded;
    }
  }

  const std::optional<std::string_view> category =
      record.failure_category ? std::optional<std::string_view>(word(*record.failure_category)) : std::nullopt;
  const bool counts_retry = record.failure_category == Category::offline;
  auto changed = conn.execute(record_outcome_sql,
                              {root_key, operation_id, latest->number, word(record.state), category,
                               is_finished(record.state), record.finished_unix_ms, counts_retry,
                               record.lease_generation});
  if (!changed) return std::unexpected(db_failure("write_attempt", changed.error()));
  if (*changed != 1) return std::unexpected(failure("stale_lease", "latest attempt moved"));

  if (record.state == AttemptState::succeeded) {
    auto released = release_settled_pending_attempts(store, root_key);
    if (!released) return std::unexpected(released.error());
  }
  return AttemptOutcomeAnswer::recorded;
}

}  // namespace velmora::core
