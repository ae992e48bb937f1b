#include "store/operation_store/journal_recovery.h"

#include <limits>
#include <utility>

#include "store/local_conflict_retirement/business_child_operation.h"
#include "store/local_conflict_store/journal_conflict_checks.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_recovery_checks.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/journal_verification.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {

namespace {

constexpr std::string_view latest_attempts_page_sql =
    "SELECT attempt.operation_id,attempt.attempt_number,attempt.state,attempt.lease_generation,"
    "attempt.retry_count,attempt.checkpoint_revision,attempt.failure_category FROM operation_attempts AS attempt "
    "WHERE attempt.root_key=?1 AND attempt.operation_id>?2 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "ORDER BY attempt.operation_id LIMIT ?3";

// Written back as one row; the changed-row count is not examined, because
// the row was read in this same transaction.
constexpr std::string_view settle_attempt_sql =
    "UPDATE operation_attempts SET state=?4,failure_category=?5,retry_count=?6,lease_generation=?7,"
    "not_before_unix_ms=NULL WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

struct PageRow {
  std::string operation_id;
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::int64_t> lease_generation;
  std::int64_t retry_count = 0;
  std::int64_t checkpoint_revision = 0;
  std::optional<std::string> failure_category;
};

sql::Result<PageRow> read_page_row(const sql::Row& row) {
  PageRow r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number)(r.state)(r.lease_generation)(r.retry_count)(
             r.checkpoint_revision)(r.failure_category)
      .finish(std::move(r));
}

std::expected<LatestAttemptRecord, StoreError> checked(PageRow row) {
  auto state = attempt_state_from_word(row.state);
  if (!state) return journal_broken("attempt state unknown");
  if (row.attempt_number < 0 || row.retry_count < 0 || row.checkpoint_revision < 0 ||
      row.lease_generation.value_or(0) < 0) {
    return journal_broken("negative attempt number, counter or lease");
  }
  return LatestAttemptRecord{std::move(row.operation_id), row.attempt_number, *state,  row.lease_generation,
                             row.retry_count,             row.checkpoint_revision, std::move(row.failure_category)};
}

// A namespace mutation, or the reconciliation of one: the service may have
// applied either, so after a crash both are reconciled, never sent again.
bool settled_by_reconciliation(OperationIntent intent) {
  return is_namespace_mutation(intent) || intent == OperationIntent::reconcile_mutation;
}

bool in_scope(RecoveryScope scope, OperationDurability durability) {
  switch (scope) {
    case RecoveryScope::process_local_callbacks:
      return durability == OperationDurability::process_local_callback;
    case RecoveryScope::durable:
      return durability == OperationDurability::durable;
    default:
      return true;
  }
}

// A failing ownership test is a finding about the stored data, not a
// failure of recovery's own reads.
std::expected<bool, StoreError> as_finding(std::expected<bool, StoreError> answer) {
  if (!answer) return journal_broken("ownership test failed: " + answer.error().describe());
  return answer;
}

// Conflict preservation and conflict retirement run their own operations
// and settle them themselves after a restart.
std::expected<bool, StoreError> owned_elsewhere(StateStore& store, const RootKey& root_key,
                                                const OperationId& operation_id, OperationIntent intent) {
  auto owned = as_finding(conflict_owns_operation(store.connection(), root_key, operation_id));
  if (!owned || *owned) return owned;
  if (intent == OperationIntent::preserve_conflict) {
    return as_finding(is_local_only_preservation_in_progress(store.connection(), root_key, operation_id));
  }
  if (intent == OperationIntent::resolve_local_conflict) {
    return as_finding(has_retirement_business_child_task(store, root_key.view(), operation_id.view()));
  }
  return false;
}

// The task of a latest attempt, or none when recovery leaves it alone.
std::expected<std::optional<StoredOperationTask>, StoreError> settled_task(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const OperationId& operation_id,
                                                                            RecoveryScope scope) {
  auto task = load_operation_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return journal_broken("latest attempt without its task");
  auto owned = owned_elsewhere(store, root_key, operation_id, (*task)->intent);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (*owned || !in_scope(scope, (*task)->durability)) return std::nullopt;
  return std::move(*task);
}

// What a settlement writes into the latest attempt.
struct Settlement {
  AttemptState state = AttemptState::blocked;
  AttemptFailureCategory category = AttemptFailureCategory::reconcile_mutation;
  enum class Lease : std::uint8_t { keep, raise, clear } lease = Lease::keep;
};

constexpr Settlement blocked_for_reconciliation{};

bool cancellable_callback(AttemptState state) {
  return state == AttemptState::pending || state == AttemptState::runnable || state == AttemptState::running ||
         state == AttemptState::waiting_retry || state == AttemptState::blocked;
}

// An interrupted transfer or local operation: an upload that may have
// reached storage waits for reconciliation, anything else is due again at
// once under a lease that fences out the interrupted runner.
std::expected<std::optional<Settlement>, StoreError> interrupted_run(StateStore& store, const RootKey& root_key,
                                                                     const StoredOperationTask& task,
                                                                     const LatestAttemptRecord& a) {
  const OperationId id = OperationId::from(a.operation_id).value();
  auto current = as_finding(is_current_upload_of_dirty_object(store.connection(), root_key, id));
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return blocked_for_reconciliation;
  auto retried = as_finding(
      classify_upload_pre_storage_retries(store.connection(), root_key.view(), id.view(), PreStorageTail::running));
  if (!retried) return std::unexpected(std::move(retried.error()));
  if (*retried) return blocked_for_reconciliation;
  if (!a.lease_generation) return journal_broken("running attempt without a lease");
  if (task.intent == OperationIntent::refresh_resident_content && a.failure_category == "download_traffic_blocked") {
    return Settlement{AttemptState::waiting_retry, AttemptFailureCategory::download_traffic_blocked,
                      Settlement::Lease::raise};
  }
  return Settlement{AttemptState::waiting_retry, AttemptFailureCategory::interrupted, Settlement::Lease::raise};
}

// The settlement rules in their order; none leaves the attempt as it is.
std::expected<std::optional<Settlement>, StoreError> decide(StateStore& store, const RootKey& root_key,
                                                            const StoredOperationTask& task,
                                                            const LatestAttemptRecord& a) {
  const OperationId id = OperationId::from(a.operation_id).value();
  auto receipt = has_unechoed_acknowledged_receipt(store, root_key, id);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto restoring = is_restoration_lease_pending(store.connection(), root_key, id, a.attempt_number);
  if (!restoring) return std::unexpected(std::move(restoring.error()));
  const bool running = a.state == AttemptState::running;
  if (*restoring && running) {
    return Settlement{AttemptState::blocked, AttemptFailureCategory::namespace_restoration_required};
  }
  if (task.durability == OperationDurability::process_local_callback && cancellable_callback(a.state)) {
    return Settlement{AttemptState::cancelled, AttemptFailureCategory::callback_lost, Settlement::Lease::clear};
  }
  if (settled_by_reconciliation(task.intent)) {
    const bool open = a.state != AttemptState::terminal_failed && a.state != AttemptState::cancelled;
    if (running || (*receipt && open)) return blocked_for_reconciliation;
    return std::nullopt;
  }
  if (!running) return std::nullopt;
  return interrupted_run(store, root_key, task, a);
}

std::expected<void, StoreError> write_settlement(StateStore& store, const RootKey& root_key,
                                                 const LatestAttemptRecord& a, const Settlement& s) {
  std::int64_t retry_count = a.retry_count;
  std::optional<std::int64_t> lease = a.lease_generation;
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  if (s.lease == Settlement::Lease::clear) lease.reset();
  if (s.lease == Settlement::Lease::raise) {
    // A lease or count that cannot grow can no longer fence the old runner.
    if (!lease || *lease == top || retry_count == top) return journal_broken("lease or retry count cannot grow");
    ++*lease;
    ++retry_count;
  }
  auto changed = store.connection().execute(settle_attempt_sql,
                                            {root_key.view(), a.operation_id, a.attempt_number, word(s.state),
                                             word(s.category), retry_count, lease});
  if (!changed) return journal_failure(stage_recovery, changed.error());
  return {};
}

std::expected<void, StoreError> settle_latest_attempt(StateStore& store, const RootKey& root_key,
                                                      RecoveryScope scope, const LatestAttemptRecord& a) {
  auto id = OperationId::from(a.operation_id);
  if (!id) return journal_broken("unbounded operation id");
  auto task = settled_task(store, root_key, *id, scope);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return {};
  auto settlement = decide(store, root_key, **task, a);
  if (!settlement) return std::unexpected(std::move(settlement.error()));
  if (!*settlement) return {};
  return write_settlement(store, root_key, a, **settlement);
}

// Nothing of the scope is left running, and every open attempt carries a
// category the reader knows.
std::expected<void, StoreError> verify_settled(StateStore& store, const RootKey& root_key, RecoveryScope scope,
                                               const LatestAttemptRecord& a) {
  auto id = OperationId::from(a.operation_id);
  if (!id) return journal_broken("unbounded operation id");
  auto task = settled_task(store, root_key, *id, scope);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task || a.state == AttemptState::terminal_failed) return {};
  auto category = parse_attempt_failure_category(a.failure_category);
  if (!category) return std::unexpected(std::move(category.error()));
  if (a.state == AttemptState::running) return journal_broken("attempt left running after recovery");
  return {};
}

// Durable scope: the retirement runs per durable upload, never over
// callback-bound ones.
std::expected<void, StoreError> retire_durable_upload(StateStore& store, const RootKey& root_key,
                                                      const LatestAttemptRecord& a) {
  auto id = OperationId::from(a.operation_id);
  if (!id) return journal_broken("unbounded operation id");
  auto task = load_operation_task(store, root_key, *id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return journal_broken("latest attempt without its task");
  if ((*task)->durability != OperationDurability::durable || (*task)->intent != OperationIntent::upload_content) {
    return {};
  }
  return retire_superseded_uploads(store, root_key, *id);
}

// Runs `step` over every latest attempt of the root, one page at a time, so
// no statement stays open while attempts are written.
template <class Step>
std::expected<void, StoreError> for_each_latest_attempt(StateStore& store, const RootKey& root_key, Step&& step) {
  std::string cursor;
  for (;;) {
    auto page = list_latest_attempts_page(store, root_key, cursor);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return {};
    for (const LatestAttemptRecord& a : *page) {
      if (auto r = step(a); !r) return r;
    }
    cursor = page->back().operation_id;
  }
}

std::expected<void, StoreError> retire_superseded(StateStore& store, const RootKey& root_key, RecoveryScope scope) {
  switch (scope) {
    case RecoveryScope::all:
      return retire_superseded_uploads(store, root_key, std::nullopt);
    case RecoveryScope::durable:
      return for_each_latest_attempt(
          store, root_key, [&](const LatestAttemptRecord& a) { return retire_durable_upload(store, root_key, a); });
    default:
      return {};
  }
}

std::expected<void, StoreError> recover(StateStore& store, const RootKey& root_key, RecoveryScope scope) {
  if (auto r = verify_operation_journal(store, root_key); !r) return r;
  if (auto r = validate_stored_tasks(store, root_key); !r) return r;
  if (auto r = retire_superseded(store, root_key, scope); !r) return r;
  auto settled = for_each_latest_attempt(store, root_key, [&](const LatestAttemptRecord& a) {
    return settle_latest_attempt(store, root_key, scope, a);
  });
  if (!settled) return settled;
  return for_each_latest_attempt(
      store, root_key, [&](const LatestAttemptRecord& a) { return verify_settled(store, root_key, scope, a); });
}

}  // namespace

std::expected<std::vector<LatestAttemptRecord>, StoreError> list_latest_attempts_page(
    StateStore& store, const RootKey& root_key, std::optional<std::string_view> cursor) {
  // Every operation id sorts after the empty text; a default view would bind NULL.
  constexpr std::string_view first_page = "";
  auto rows = store.connection().query_rows(
      latest_attempts_page_sql,
      {root_key.view(), cursor.value_or(first_page), static_cast<std::int64_t>(latest_attempts_page_size)},
      &read_page_row);
  if (!rows) return journal_failure(stage_recovery, rows.error());
  std::vector<LatestAttemptRecord> page;
  page.reserve(rows->size());
  for (PageRow& row : *rows) {
    auto record = checked(std::move(row));
    if (!record) return std::unexpected(std::move(record.error()));
    page.push_back(std::move(*record));
  }
  return page;
}

std::expected<std::optional<AttemptFailureCategory>, StoreError> parse_attempt_failure_category(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto category = attempt_failure_category_from_word(*text);
  if (!category) return journal_broken("failure category unknown: " + *text);
  return *category;
}

std::expected<void, StoreError> recover_interrupted_attempts(StateStore& store, const RootKey& root_key,
                                                             RecoveryScope scope) {
  return journal_transaction(store, [&] { return recover(store, root_key, scope); });
}

}  // namespace velmora::core
