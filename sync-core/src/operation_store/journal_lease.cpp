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

constexpr std::string_view task_row_sql =
    "SELECT plan_id, generation, intent, executor_family, priority, source_event_ids, affected_identities, "
    "expected_revision, preconditions, payload, idempotency_key, created_order "
    "FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view dependencies_sql =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY depends_on_operation_id";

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

// The task row as stored. Words outside their vocabularies read as none
// and make the row one that does not rebuild.
struct RawTask {
  std::string plan_id;
  std::uint64_t generation = 0;
  std::optional<OperationIntent> intent;
  std::optional<ExecutorFamily> family;
  std::optional<OperationLane> priority;
  std::string sources;
  std::string affected;
  std::optional<std::uint64_t> expected_revision;
  std::string preconditions;
  std::string payload;
  std::string idempotency_key;
  std::int64_t created_order = 0;
};

sql::Result<RawTask> raw_task_of(const sql::Row& row) {
  RawTask t;
  sql::RowColumns columns(row);
  columns(t.plan_id)(t.generation)
      .known_word(t.intent, operation_intent_from_word)
      .known_word(t.family, executor_family_from_word)
      .known_word(t.priority, operation_lane_from_word);
  columns(t.sources)(t.affected)(t.expected_revision)(t.preconditions)(t.payload)(t.idempotency_key)(t.created_order);
  return columns.finish(std::move(t));
}

std::expected<StoredOperationTask, StoreError> rebuild(std::string_view operation_id, RawTask raw,
                                                       std::vector<std::string> dependencies) {
  const auto& intent = raw.intent;
  if (!intent) return std::unexpected(StoreError::invalid_stored_data("unknown operation intent"));
  const auto& lane = raw.priority;
  if (!lane) return std::unexpected(StoreError::invalid_stored_data("unknown priority lane"));
  if (raw.family != executor_family_for_intent(*intent)) {
    return std::unexpected(StoreError::invalid_stored_data("executor family does not follow the intent"));
  }
  auto sources = json::read<std::vector<std::string>>(raw.sources);
  auto affected = json::read<std::vector<std::string>>(raw.affected);
  auto preconditions = json::read<std::vector<std::string>>(raw.preconditions);
  if (!sources || !affected || !preconditions) {
    return std::unexpected(StoreError::invalid_stored_data("malformed identity list"));
  }
  auto document = json::read<StoredOperationPayloadDocument>(raw.payload);
  if (!document) {
    return std::unexpected(
        StoreError::invalid_stored_data("malformed payload document: " + document.error().describe()));
  }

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
    return std::unexpected(StoreError::invalid_stored_data(std::string("stored operation does not rebuild: ") +
                                                           std::string(word(definition.error()))));
  }
  return StoredOperationTask{std::move(raw.plan_id), std::move(*definition), raw.created_order};
}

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

std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task(sql::Connection& conn,
                                                                                 std::string_view root_key,
                                                                                 std::string_view operation_id) {
  auto raw = conn.query_single_row(task_row_sql, {root_key, operation_id}, raw_task_of);
  if (!raw) {
    if (raw.error().is_no_rows()) return std::nullopt;
    return std::unexpected(store_row_failure(StoreOperation::load, raw.error(), malformed_row));
  }
  auto dependencies = conn.query_rows(dependencies_sql, {root_key, operation_id},
                                      [](const sql::Row& row) { return row.text(0); });
  if (!dependencies) {
    return std::unexpected(store_row_failure(StoreOperation::load, dependencies.error(), malformed_row));
  }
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
  using Loaded = std::expected<std::optional<StoredOperationTask>, StoreError>;
  auto load = [&]() -> Loaded { return load_operation_task(conn, root_key, operation_id); };
  // Nothing is written; outside a caller's transaction the read has one of
  // its own, which the drop ends.
  auto task = conn.in_transaction()
                  ? load()
                  : in_transaction(store, sql::TransactionBehavior::deferred,
                                   [&]() -> std::expected<Kept<std::optional<StoredOperationTask>>, StoreError> {
                                     auto loaded = load();
                                     if (!loaded) return std::unexpected(std::move(loaded.error()));
                                     return drop(std::move(*loaded));
                                   });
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
