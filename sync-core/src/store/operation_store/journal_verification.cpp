#include "store/operation_store/journal_verification.h"

#include <string_view>
#include <utility>
#include <vector>

#include "store/local_conflict_store/journal_conflict_checks.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_release.h"
#include "store/operation_store/journal_restoration_planning.h"
#include "store/operation_store/journal_verification_checkpoints.h"
#include "store/operation_store/journal_verification_receipts.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {

namespace {

constexpr std::string_view attempts_sql =
    "SELECT operation_id,attempt_number,state,lease_generation,not_before_unix_ms,started_unix_ms,finished_unix_ms,"
    "retry_count,checkpoint_revision,failure_category FROM operation_attempts WHERE root_key=?1"
    " ORDER BY operation_id,attempt_number";

constexpr std::string_view count_tasks_sql = "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1";
constexpr std::string_view count_first_attempts_sql =
    "SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND attempt_number=0";

constexpr std::string_view checkpoint_task_mismatch_sql =
    "SELECT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint JOIN operation_tasks AS task"
    " ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id"
    " WHERE checkpoint.root_key=?1 AND (task.executor_family<>'transfer' OR (checkpoint.content_revision IS NOT NULL"
    " AND (task.expected_revision IS NULL OR task.expected_revision<>checkpoint.content_revision))))";

constexpr std::string_view retried_before_storage_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt JOIN operation_tasks AS task"
    " ON task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id"
    " WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=?3"
    " AND attempt.checkpoint_revision=0 AND attempt.retry_count BETWEEN 1 AND 3 AND task.intent='upload_content'"
    " AND COALESCE(CASE WHEN json_valid(task.payload)"
    " THEN json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create') END,0)=0)";

constexpr std::string_view refresh_blocked_before_start_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt JOIN operation_tasks AS task"
    " ON task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id"
    " WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=attempt.root_key"
    " AND later.operation_id=attempt.operation_id AND later.attempt_number>0)"
    " AND attempt.state IN ('blocked','runnable','cancelled') AND attempt.failure_category='download_traffic_blocked'"
    " AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL"
    " AND attempt.not_before_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint WHERE checkpoint.root_key=attempt.root_key"
    " AND checkpoint.operation_id=attempt.operation_id AND checkpoint.attempt_number=attempt.attempt_number)"
    " AND task.intent='refresh_resident_content' AND task.executor_family='transfer'"
    " AND CASE WHEN json_valid(task.payload) THEN json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect')"
    " END IS 'RefreshResident'"
    " AND CASE WHEN json_valid(task.affected_identities) THEN json_type(task.affected_identities)='array'"
    " AND json_array_length(task.affected_identities)=1 END IS 1 AND task.expected_revision IS NOT NULL)";

constexpr std::string_view restoration_lease_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN remote_apply_checkpoints AS checkpoint"
    " ON checkpoint.root_key=task.root_key AND checkpoint.operation_id=task.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE task.root_key=?1 AND task.operation_id=?2 AND checkpoint.attempt_number=?3"
    " AND CASE WHEN json_valid(task.payload) THEN json_type(task.payload,'$.payload.NamespaceRestorationV1') END"
    " IS 'object' AND checkpoint.idempotency_key=task.operation_id AND checkpoint.effect='relocate_same_link'"
    " AND checkpoint.expected_prior_presence='online_only' AND checkpoint.phase='running_lease'"
    " AND checkpoint.terminal_disposition IS NULL AND attempt.state='running' AND attempt.lease_generation IS NOT NULL"
    " AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL"
    " AND attempt.failure_category IS NULL)";

// A same-link relocation whose writer committed: attempt 1 finished under
// its lease and the checkpoint records the commit. The relocation commit
// writes exactly this, so the pending first attempt stays behind it.
constexpr std::string_view restoration_relocation_committed_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN remote_apply_checkpoints AS checkpoint"
    " ON checkpoint.root_key=task.root_key AND checkpoint.operation_id=task.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE task.root_key=?1 AND task.operation_id=?2 AND checkpoint.attempt_number=?3"
    " AND CASE WHEN json_valid(task.payload) THEN json_type(task.payload,'$.payload.NamespaceRestorationV1') END"
    " IS 'object' AND checkpoint.idempotency_key=task.operation_id AND checkpoint.effect='relocate_same_link'"
    " AND checkpoint.phase='writer_committed' AND checkpoint.terminal_disposition IS NULL"
    " AND attempt.state='succeeded' AND attempt.lease_generation IS NOT NULL"
    " AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NOT NULL"
    " AND attempt.failure_category IS NULL)";

// Operations whose latest attempt carries a failure category its state does
// not allow. A NULL category is always allowed.
constexpr std::string_view category_offenders_sql =
    "SELECT attempt.operation_id FROM operation_attempts AS attempt LEFT JOIN operation_tasks AS task"
    " ON task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id"
    " WHERE attempt.root_key=?1 AND attempt.failure_category IS NOT NULL"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    " AND NOT COALESCE(CASE attempt.state"
    " WHEN 'waiting_retry' THEN attempt.failure_category IN ('interrupted','download_traffic_blocked','offline',"
    "'retryable','source_invalidated_before_storage','preparation_transport_before_storage')"
    " WHEN 'blocked' THEN attempt.failure_category IN ('reconcile_mutation','dependency','local_collision',"
    "'namespace_changes_required','namespace_restoration_required','quota','permission','persistently_open')"
    " WHEN 'terminal_failed' THEN attempt.failure_category IN ('execution_failed','download_traffic_blocked')"
    " WHEN 'cancelled' THEN attempt.failure_category IN ('callback_lost','capability_disabled',"
    "'remote_metadata_invalidated','remote_session_reset','local_mutation_superseded',"
    "'source_superseded_before_storage','directory_delete_cancelled')"
    " WHEN 'running' THEN attempt.failure_category='download_traffic_blocked' AND attempt.lease_generation>0"
    " AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count>=0"
    " AND task.intent='refresh_resident_content' AND task.executor_family='transfer'"
    " AND CASE WHEN json_valid(task.payload) THEN json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect')"
    " END IS 'RefreshResident'"
    " AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS refresh WHERE refresh.root_key=attempt.root_key"
    " AND refresh.operation_id=attempt.operation_id AND refresh.attempt_number=attempt.attempt_number"
    " AND refresh.effect='refresh_resident' AND refresh.terminal_disposition IS NULL AND refresh.phase IN"
    " ('running_lease','cache_committed','handle_inspected','effect_started','platform_acknowledged'))"
    " ELSE 0 END,0) ORDER BY attempt.operation_id";

struct AttemptRow {
  std::string operation_id;
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::int64_t> not_before_unix_ms;
  std::optional<std::int64_t> started_unix_ms;
  std::optional<std::int64_t> finished_unix_ms;
  std::int64_t retry_count = 0;
  std::int64_t checkpoint_revision = 0;
  std::optional<std::string> failure_category;
};

sql::Result<AttemptRow> read_attempt_row(const sql::Row& row) {
  AttemptRow r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number)(r.state)(r.lease_generation)(r.not_before_unix_ms)(
             r.started_unix_ms)(r.finished_unix_ms)(r.retry_count)(r.checkpoint_revision)(r.failure_category)
      .finish(std::move(r));
}

std::unexpected<StoreError> verification_broken(std::string detail) {
  return journal_refusal(journal_invalid_stored_data, std::move(detail));
}

std::expected<bool, StoreError> exists(sql::Connection& conn, std::string_view sql, sql::Params params) {
  auto found = conn.query_i64(sql, params);
  if (!found) return journal_failure(stage_recovery, found.error());
  return *found != 0;
}

std::expected<std::int64_t, StoreError> count(sql::Connection& conn, std::string_view sql, const RootKey& root_key) {
  auto found = conn.query_i64(sql, {root_key.view()});
  if (!found) return journal_failure(stage_recovery, found.error());
  return *found;
}

bool category_is(const AttemptFacts& a, std::string_view category) {
  return a.failure_category && *a.failure_category == category;
}

bool never_leased(const AttemptFacts& a) { return !a.lease_generation && !a.started && !a.finished; }

// A conflict check that fails instead of answering is a finding, not the
// check's own failure.
std::expected<bool, StoreError> conflict_answer(std::expected<bool, StoreError> answer) {
  if (!answer) return verification_broken("conflict check failed: " + answer.error().describe());
  return answer;
}

std::expected<bool, StoreError> pending_succession_allowed(sql::Connection& conn, const RootKey& root_key,
                                                           const OperationId& operation_id, const AttemptFacts& next) {
  if (next.attempt_number != 1) return false;
  if (next.state == AttemptState::running) return is_restoration_lease_pending(conn, root_key, operation_id, 1);
  if (next.state != AttemptState::succeeded) return false;
  auto committed = exists(conn, restoration_relocation_committed_sql, {root_key.view(), operation_id.view(), 1});
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (*committed) return true;
  const std::string_view id = operation_id.view();
  if (!id.starts_with(namespace_undo_operation_prefix)) return false;
  auto source = OperationId::from(id.substr(namespace_undo_operation_prefix.size()));
  if (!source) return false;
  return namespace_undo_completed(conn, root_key, *source);
}

// Whether attempt `next` may follow `prior` of the same operation.
std::expected<bool, StoreError> succession_allowed(sql::Connection& conn, const RootKey& root_key,
                                                   const OperationId& operation_id, const AttemptFacts& prior,
                                                   const AttemptFacts& next) {
  switch (prior.state) {
    case AttemptState::runnable:
      return !prior.finished;
    case AttemptState::pending:
      return pending_succession_allowed(conn, root_key, operation_id, next);
    case AttemptState::waiting_retry:
      if (!(prior.lease_generation.value_or(0) > 0 && prior.started && !prior.finished &&
            (category_is(prior, "preparation_transport_before_storage") ||
             category_is(prior, "source_invalidated_before_storage")))) {
        return false;
      }
      return prior_attempt_retried_before_storage(conn, root_key, operation_id, prior.attempt_number);
    case AttemptState::cancelled:
      if (next.attempt_number == 2 && prior.lease_generation.value_or(0) > 0 && prior.started && prior.finished &&
          category_is(prior, "local_mutation_superseded")) {
        return conflict_answer(is_current_upload_of_dirty_object(conn, root_key, operation_id));
      }
      if (next.attempt_number == 1 && never_leased(prior) && category_is(prior, "capability_disabled")) {
        return conflict_answer(is_local_only_preservation_in_progress(conn, root_key, operation_id));
      }
      return false;
    default:
      return false;
  }
}

std::expected<OperationId, StoreError> operation_of(std::string_view text) {
  auto id = OperationId::from(text);
  if (!id) return verification_broken("unbounded operation id");
  return *id;
}

// Step 2: one ordered pass over the root's attempts.
std::expected<void, StoreError> verify_attempt_chains(sql::Connection& conn, const RootKey& root_key) {
  auto rows = conn.query_rows(attempts_sql, {root_key.view()}, &read_attempt_row);
  if (!rows) return journal_failure(stage_recovery, rows.error());
  std::optional<OperationId> walked;
  std::int64_t expected_number = 0;
  std::optional<AttemptFacts> previous;
  for (const AttemptRow& row : *rows) {
    auto state = attempt_state_from_word(row.state);
    if (!state) return verification_broken("attempt state unknown");
    const AttemptFacts facts{row.attempt_number, *state, row.lease_generation,
                             row.started_unix_ms.has_value(), row.finished_unix_ms.has_value(), row.failure_category};
    if (!walked || walked->view() != row.operation_id) {
      if (walked && previous) {
        if (auto r = verify_latest_attempt(conn, root_key, *walked, *previous); !r) return r;
      }
      auto id = operation_of(row.operation_id);
      if (!id) return std::unexpected(std::move(id.error()));
      walked = std::move(*id);
      expected_number = 0;
      previous.reset();
    } else if (previous) {
      auto allowed = succession_allowed(conn, root_key, *walked, *previous, facts);
      if (!allowed) return std::unexpected(std::move(allowed.error()));
      if (!*allowed) return verification_broken("attempt " + std::to_string(row.attempt_number) + " cannot follow its predecessor");
    }
    if (row.attempt_number != expected_number || row.retry_count < 0 || row.checkpoint_revision < 0 ||
        row.lease_generation.value_or(0) < 0) {
      return verification_broken("attempt numbers or counters out of order");
    }
    expected_number = row.attempt_number + 1;
    previous = facts;
  }
  if (walked && previous) return verify_latest_attempt(conn, root_key, *walked, *previous);
  return {};
}

// Step 7, with the exemptions asked only for the offenders.
std::expected<void, StoreError> verify_latest_failure_categories(sql::Connection& conn, const RootKey& root_key) {
  auto offenders = conn.query_rows(category_offenders_sql, {root_key.view()},
                                   [](const sql::Row& row) { return row.text(0); });
  if (!offenders) return journal_failure(stage_recovery, offenders.error());
  for (const std::string& text : *offenders) {
    auto id = operation_of(text);
    if (!id) return std::unexpected(std::move(id.error()));
    auto refused = refresh_blocked_before_start(conn, root_key, *id);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) continue;
    auto preserving = conflict_answer(is_local_only_preservation_in_progress(conn, root_key, *id));
    if (!preserving) return std::unexpected(std::move(preserving.error()));
    if (*preserving) continue;
    auto owned = conflict_answer(conflict_owns_operation(conn, root_key, *id));
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (!*owned) return verification_broken("latest attempt of " + text + " carries a category its state does not allow");
  }
  return {};
}

constexpr std::string_view unfinished_cancellations[] = {
    "callback_lost",           "capability_disabled",        "remote_session_reset",
    "local_mutation_superseded", "directory_delete_cancelled", "remote_metadata_invalidated"};

bool cancelled_without_finish_allowed(const AttemptFacts& a) {
  for (std::string_view category : unfinished_cancellations) {
    if (category_is(a, category)) return true;
  }
  return false;
}

}  // namespace

std::expected<void, StoreError> verify_latest_attempt(sql::Connection& conn, const RootKey& root_key,
                                                      const OperationId& operation_id, const AttemptFacts& latest) {
  if (latest.state == AttemptState::cancelled && never_leased(latest)) {
    if (!latest.failure_category) {
      auto sentinel = local_only_upload_sentinel(conn, root_key, operation_id);
      if (!sentinel) return std::unexpected(std::move(sentinel.error()));
      if (!*sentinel) return verification_broken("unstarted cancellation without a category");
      return {};
    }
    if (category_is(latest, "source_changed")) {
      auto owned = conflict_answer(conflict_owns_operation(conn, root_key, operation_id));
      if (!owned) return std::unexpected(std::move(owned.error()));
      if (*owned) return {};
    }
  }
  switch (latest.state) {
    case AttemptState::running:
      if (!latest.lease_generation || !latest.started || latest.finished) return verification_broken("running attempt not leased");
      return {};
    case AttemptState::succeeded:
    case AttemptState::terminal_failed:
      if (!latest.finished) return verification_broken("finished attempt without a finish time");
      return {};
    case AttemptState::cancelled:
      if (!latest.finished && !cancelled_without_finish_allowed(latest)) {
        return verification_broken("cancelled attempt without a finish time");
      }
      return {};
    default:
      return {};
  }
}

std::expected<bool, StoreError> prior_attempt_retried_before_storage(sql::Connection& conn, const RootKey& root_key,
                                                                     const OperationId& operation_id,
                                                                     std::int64_t attempt_number) {
  return exists(conn, retried_before_storage_sql, {root_key.view(), operation_id.view(), attempt_number});
}

std::expected<bool, StoreError> refresh_blocked_before_start(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  return exists(conn, refresh_blocked_before_start_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> is_restoration_lease_pending(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             std::int64_t attempt_number) {
  return exists(conn, restoration_lease_pending_sql, {root_key.view(), operation_id.view(), attempt_number});
}

std::expected<std::int64_t, StoreError> count_operation_tasks(sql::Connection& conn, const RootKey& root_key) {
  return count(conn, count_tasks_sql, root_key);
}

std::expected<std::int64_t, StoreError> count_first_attempts(sql::Connection& conn, const RootKey& root_key) {
  return count(conn, count_first_attempts_sql, root_key);
}

std::expected<bool, StoreError> checkpoint_task_mismatch_exists(sql::Connection& conn, const RootKey& root_key) {
  return exists(conn, checkpoint_task_mismatch_sql, {root_key.view()});
}

std::expected<void, StoreError> verify_operation_journal(sql::Connection& conn, const RootKey& root_key) {
  // 1. Local conflicts first: the exemptions below lean on them.
  auto conflicts = verify_root_local_conflicts(conn, root_key);
  if (!conflicts || !*conflicts) return verification_broken("local conflict records do not hold together");
  // 2. Attempt chains.
  if (auto r = verify_attempt_chains(conn, root_key); !r) return r;
  // 3. First attempts.
  auto tasks = count_operation_tasks(conn, root_key);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto firsts = count_first_attempts(conn, root_key);
  if (!firsts) return std::unexpected(std::move(firsts.error()));
  if (*tasks != *firsts) return verification_broken("a task and its first attempt do not pair up");
  // 4. Checkpoints against their tasks.
  auto mismatch = checkpoint_task_mismatch_exists(conn, root_key);
  if (!mismatch) return std::unexpected(std::move(mismatch.error()));
  if (*mismatch) return verification_broken("transfer checkpoint does not fit its task");
  // 5, 6. Receipts outside the shapes the writers leave.
  if (auto r = verify_unexplained_receipts(conn, root_key); !r) return r;
  if (auto r = verify_moved_deduplicated_receipts(conn, root_key); !r) return r;
  // 7. Failure categories of latest attempts.
  if (auto r = verify_latest_failure_categories(conn, root_key); !r) return r;
  // 8, 9. Transfer checkpoints.
  if (auto r = verify_transfer_checkpoint_rows(conn, root_key); !r) return r;
  if (auto r = verify_committed_transfer_checkpoints(conn, root_key); !r) return r;
  // 10. Receipt rows.
  return verify_receipt_rows(conn, root_key);
}

std::expected<void, StoreError> verify_operation_journal(StateStore& store, const RootKey& root_key) {
  return verify_operation_journal(store.connection(), root_key);
}

}  // namespace velmora::core
