#include "operation_store/journal_lease.h"

#include <limits>
#include <utility>
#include <vector>

#include "json/shape.h"
#include "operation/identifier.h"
#include "operation_store/journal_insert.h"

namespace velmora::core {
namespace {

constexpr std::string_view task_row_sql =
    "SELECT plan_id, generation, intent, executor_family, priority, source_event_ids, affected_identities, "
    "expected_revision, preconditions, payload, idempotency_key, created_order "
    "FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view dependencies_sql =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY depends_on_operation_id";

constexpr std::string_view latest_attempt_sql =
    "SELECT attempt_number, state, not_before_unix_ms, retry_count, "
    "(SELECT MAX(lease_generation) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2) "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 ORDER BY attempt_number DESC LIMIT 1";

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

StoreError stored(std::string detail) { return StoreError::invalid_stored_data(std::move(detail)); }

// A column of the wrong class or out of range is broken stored data; any
// other failure is the database's.
StoreError load_error(const sql::DatabaseError& e) {
  using K = sql::DatabaseErrorKind;
  if (e.kind == K::invalid_column_type || e.kind == K::integral_value_out_of_range ||
      e.kind == K::value_conversion_failure) {
    return stored("malformed journal row: " + e.describe());
  }
  return store_error_at(StoreOperation::load, e);
}

struct RawTask {
  std::string plan_id;
  std::uint64_t generation = 0;
  std::string intent;
  std::string family;
  std::string priority;
  std::string sources;
  std::string affected;
  std::optional<std::uint64_t> expected_revision;
  std::string preconditions;
  std::string payload;
  std::string idempotency_key;
  std::int64_t created_order = 0;
};

sql::Result<RawTask> read_raw_task(const sql::Row& row) {
  RawTask t;
  auto plan = row.text(0);
  if (!plan) return std::unexpected(plan.error());
  t.plan_id = std::move(*plan);
  auto generation = row.u64(1);
  if (!generation) return std::unexpected(generation.error());
  t.generation = *generation;
  for (auto [column, out] : {std::pair{2, &t.intent}, std::pair{3, &t.family}, std::pair{4, &t.priority},
                             std::pair{5, &t.sources}, std::pair{6, &t.affected}, std::pair{8, &t.preconditions},
                             std::pair{9, &t.payload}, std::pair{10, &t.idempotency_key}}) {
    auto text = row.text(column);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto revision = row.opt_u64(7);
  if (!revision) return std::unexpected(revision.error());
  t.expected_revision = *revision;
  auto order = row.i64(11);
  if (!order) return std::unexpected(order.error());
  t.created_order = *order;
  return t;
}

std::expected<StoredOperationTask, StoreError> rebuild(std::string_view operation_id, RawTask raw,
                                                       std::vector<std::string> dependencies) {
  auto intent = operation_intent_from_word(raw.intent);
  if (!intent) return std::unexpected(stored("unknown operation intent"));
  auto lane = operation_lane_from_word(raw.priority);
  if (!lane) return std::unexpected(stored("unknown priority lane"));
  if (raw.family != word(executor_family_for_intent(*intent))) {
    return std::unexpected(stored("executor family does not follow the intent"));
  }
  auto sources = json::read<std::vector<std::string>>(raw.sources);
  auto affected = json::read<std::vector<std::string>>(raw.affected);
  auto preconditions = json::read<std::vector<std::string>>(raw.preconditions);
  if (!sources || !affected || !preconditions) return std::unexpected(stored("malformed identity list"));
  auto document = json::read<StoredOperationPayloadDocument>(raw.payload);
  if (!document) return std::unexpected(stored("malformed payload document: " + document.error().describe()));

  OperationDefinitionParts parts;
  parts.operation_id = std::string(operation_id);
  parts.source_event_ids = std::move(*sources);
  parts.affected_identities = std::move(*affected);
  parts.expected_revision = raw.expected_revision;
  parts.preconditions = std::move(*preconditions);
  parts.intent = *intent;
  parts.payload = std::move(document->payload);
  parts.guards = std::move(document->guards);
  parts.dependencies = std::move(dependencies);
  parts.priority = *lane;
  parts.generation = raw.generation;
  parts.idempotency_key = std::move(raw.idempotency_key);
  parts.durability = document->execution_binding;
  auto definition = build_operation_definition(std::move(parts));
  if (!definition) {
    return std::unexpected(stored(std::string("stored operation does not rebuild: ") +
                                  std::string(word(definition.error()))));
  }
  return StoredOperationTask{std::move(raw.plan_id), std::move(*definition), raw.created_order};
}

struct LatestAttempt {
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::int64_t> not_before_unix_ms;
  std::int64_t retry_count = 0;
  std::optional<std::int64_t> max_lease_generation;  // over every attempt of the operation
};

sql::Result<LatestAttempt> read_latest(const sql::Row& row) {
  LatestAttempt a;
  auto number = row.i64(0);
  if (!number) return std::unexpected(number.error());
  auto state = row.text(1);
  if (!state) return std::unexpected(state.error());
  auto not_before = row.opt_i64(2);
  if (!not_before) return std::unexpected(not_before.error());
  auto retries = row.i64(3);
  if (!retries) return std::unexpected(retries.error());
  auto generation = row.opt_i64(4);
  if (!generation) return std::unexpected(generation.error());
  a.attempt_number = *number;
  a.state = std::move(*state);
  a.not_before_unix_ms = *not_before;
  a.retry_count = *retries;
  a.max_lease_generation = *generation;
  return a;
}

// The stored number plus one, or nothing when the stored one is negative or
// already the largest that the column holds.
std::optional<std::int64_t> next_stored_number(std::int64_t stored) {
  if (stored < 0 || stored == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return stored + 1;
}

}  // namespace

std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task(sql::Connection& conn,
                                                                                 std::string_view root_key,
                                                                                 std::string_view operation_id) {
  auto raw = conn.query_single_row(task_row_sql, {root_key, operation_id}, read_raw_task);
  if (!raw) {
    if (raw.error().is_no_rows()) return std::nullopt;
    return std::unexpected(load_error(raw.error()));
  }
  auto dependencies = conn.query_rows(dependencies_sql, {root_key, operation_id},
                                      [](const sql::Row& row) { return row.text(0); });
  if (!dependencies) return std::unexpected(load_error(dependencies.error()));
  auto task = rebuild(operation_id, std::move(*raw), std::move(*dependencies));
  if (!task) return std::unexpected(std::move(task.error()));
  return std::optional<StoredOperationTask>(std::move(*task));
}

std::expected<StoredOperationTask, StoreError> read_operation_task(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id)) {
    return std::unexpected(StoreError::invalid_input("invalid root key or operation id"));
  }
  sql::Connection& conn = store.connection();
  std::optional<sql::Transaction> read;
  if (!conn.in_transaction()) {
    auto begun = conn.begin(sql::TransactionBehavior::deferred);
    if (!begun) return std::unexpected(store_error_at(StoreOperation::begin_transaction, begun.error()));
    read.emplace(std::move(*begun));
  }
  auto task = load_operation_task(conn, root_key, operation_id);
  // Nothing was written; the rollback only ends the read.
  if (read) (void)read->rollback();
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(StoreError::not_found("operation task"));
  return std::move(**task);
}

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
  auto task = load_operation_task(conn, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(StoreError::journal("unknown_operation", std::string(operation_id)));

  // Stand-in: the journal does not yet see the conflict preservation that may
  // hold an upload, so an upload is never started from here.
  if ((*task)->definition.intent() == OperationIntent::upload_content) return std::nullopt;

  auto latest = conn.query_single_row(latest_attempt_sql, {root_key, operation_id}, read_latest);
  if (!latest) {
    if (latest.error().is_no_rows()) return std::unexpected(StoreError::journal("missing_attempt"));
    return std::unexpected(load_error(latest.error()));
  }
  const LatestAttempt& a = *latest;
  auto state = attempt_state_from_word(a.state);
  if (!state) return std::unexpected(stored("unknown attempt state"));

  bool startable = false;
  switch (*state) {
    case AttemptState::runnable:
    case AttemptState::waiting_retry:
      startable = !a.not_before_unix_ms || *a.not_before_unix_ms <= now_unix_ms;
      break;
    case AttemptState::pending: {
      auto waiting = conn.query_i64(unfinished_prerequisites_sql, {root_key, operation_id});
      if (!waiting) return std::unexpected(load_error(waiting.error()));
      startable = *waiting == 0;
      break;
    }
    default:
      startable = false;
  }
  if (!startable) return std::nullopt;

  const auto number = next_stored_number(a.attempt_number);
  const auto generation = next_stored_number(a.max_lease_generation.value_or(0));
  if (!number || !generation) return std::unexpected(stored("lease numbers out of range"));
  auto leased = conn.execute(insert_lease_sql, {root_key, operation_id, a.attempt_number, now_unix_ms, a.retry_count,
                                                a.state, *number, *generation});
  if (!leased) return std::unexpected(store_error_at(StoreOperation::write, leased.error()));
  if (*leased != 1) return std::unexpected(StoreError::journal("lease_fence_missed"));
  return std::optional<OperationLease>(OperationLease{std::move(**task), static_cast<std::uint64_t>(*number),
                                                      static_cast<std::uint64_t>(*generation)});
}

}  // namespace velmora::core
