#include "operation_store/journal_insert.h"

#include <limits>
#include <optional>

#include "operation/identifier.h"

namespace velmora::core {
namespace {

constexpr std::string_view root_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key=?1)";

constexpr std::string_view task_by_id_sql =
    "SELECT plan_id IS ?3 AND generation IS ?4 AND intent IS ?5 AND executor_family IS ?6 AND priority IS ?7 "
    "AND source_event_ids IS ?8 AND affected_identities IS ?9 AND expected_revision IS ?10 "
    "AND preconditions IS ?11 AND payload IS ?12 AND idempotency_key IS ?13 "
    "FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view key_taken_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND idempotency_key=?2)";

// created_order is taken inside the INSERT so that it is read and written
// under one statement of the caller's transaction.
constexpr std::string_view insert_task_sql =
    "INSERT INTO operation_tasks (root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
    "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
    "created_order) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "COALESCE((SELECT MAX(created_order) FROM operation_tasks WHERE root_key=?1), -1) + 1";

constexpr std::string_view insert_dependency_sql =
    "INSERT INTO operation_dependencies (root_key, operation_id, depends_on_operation_id) VALUES (?1, ?2, ?3)";

constexpr std::string_view insert_first_attempt_sql =
    "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES (?1, ?2, 0, ?3)";

// The values of one task row, in column order after root key and operation id.
struct TaskColumns {
  std::string intent;
  std::string family;
  std::string priority;
  std::string sources;
  std::string affected;
  std::optional<std::int64_t> expected_revision;
  std::string preconditions;
  std::string payload;
  std::int64_t generation = 0;
};

std::expected<TaskColumns, StoreError> columns_of(const OperationTaskRecord& task) {
  const OperationDefinition& d = task.definition;
  if (d.generation() > sql::max_integer) return std::unexpected(StoreError::invalid_input("generation out of range"));
  if (d.expected_revision() && *d.expected_revision() > sql::max_integer) {
    return std::unexpected(StoreError::invalid_input("expected revision out of range"));
  }
  if (!is_bounded_identifier(task.plan_id)) return std::unexpected(StoreError::invalid_input("invalid plan id"));
  TaskColumns c;
  c.intent = std::string(word(d.intent()));
  c.family = std::string(word(d.executor_family()));
  c.priority = std::string(word(d.priority()));
  c.sources = encode_text_list(d.source_event_ids());
  c.affected = encode_text_list(d.affected_identities());
  if (d.expected_revision()) c.expected_revision = static_cast<std::int64_t>(*d.expected_revision());
  c.preconditions = encode_text_list(d.preconditions());
  c.payload = encode_stored_payload(d);
  c.generation = static_cast<std::int64_t>(d.generation());
  return c;
}

// Whether the task is new (true), already stored identically (false), or
// collides with a stored task.
std::expected<bool, StoreError> check_not_stored(sql::Connection& conn, std::string_view root_key,
                                                 const OperationTaskRecord& task, const TaskColumns& c) {
  const OperationDefinition& d = task.definition;
  auto same = conn.query_single_row(
      task_by_id_sql,
      {root_key, d.operation_id(), task.plan_id, c.generation, c.intent, c.family, c.priority, c.sources, c.affected,
       c.expected_revision, c.preconditions, c.payload, d.idempotency_key()},
      [](const sql::Row& row) { return row.boolean(0); });
  if (same) {
    if (!*same) return std::unexpected(StoreError::journal("definition_conflict", "operation id stored with other content"));
    return false;
  }
  if (!same.error().is_no_rows()) return std::unexpected(store_error_at(StoreOperation::write, same.error()));
  auto taken = conn.query_i64(key_taken_sql, {root_key, d.idempotency_key()});
  if (!taken) return std::unexpected(store_error_at(StoreOperation::write, taken.error()));
  if (*taken != 0) {
    return std::unexpected(StoreError::journal("definition_conflict", "idempotency key names another operation"));
  }
  return true;
}

}  // namespace

std::string encode_text_list(std::span<const std::string> texts) {
  return json::write(std::vector<std::string>(texts.begin(), texts.end()));
}

std::string encode_stored_payload(const OperationDefinition& definition) {
  return json::write(
      StoredOperationPayloadDocument{definition.payload(), definition.guards(), definition.durability()});
}

std::expected<OperationTaskInsertion, StoreError> insert_operation_task(StateStore& store, std::string_view root_key,
                                                                        std::span<const OperationTaskRecord> tasks) {
  if (!is_bounded_identifier(root_key)) return std::unexpected(StoreError::invalid_input("invalid root key"));
  sql::Connection& conn = store.connection();
  // Outside a transaction each statement would commit alone and a failure
  // could leave a task without its attempt.
  if (!conn.in_transaction()) return std::unexpected(StoreError::invalid_input("journal insert needs a transaction"));
  auto root = conn.query_i64(root_exists_sql, {root_key});
  if (!root) return std::unexpected(store_error_at(StoreOperation::write, root.error()));
  if (*root == 0) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::missing_root));

  OperationTaskInsertion out;
  for (const OperationTaskRecord& task : tasks) {
    auto c = columns_of(task);
    if (!c) return std::unexpected(std::move(c.error()));
    const OperationDefinition& d = task.definition;
    auto fresh = check_not_stored(conn, root_key, task, *c);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!*fresh) {
      out.already_stored.push_back(d.operation_id());
      continue;
    }
    auto inserted = conn.execute(insert_task_sql, {root_key, d.operation_id(), task.plan_id, c->generation, c->intent,
                                                   c->family, c->priority, c->sources, c->affected,
                                                   c->expected_revision, c->preconditions, c->payload,
                                                   d.idempotency_key()});
    if (!inserted) return std::unexpected(store_error_at(StoreOperation::write, inserted.error()));
    for (const std::string& prerequisite : d.dependencies()) {
      auto edge = conn.execute(insert_dependency_sql, {root_key, d.operation_id(), prerequisite});
      if (!edge) {
        if (edge.error().is_constraint()) {
          return std::unexpected(StoreError::journal("missing_dependency", prerequisite));
        }
        return std::unexpected(store_error_at(StoreOperation::write, edge.error()));
      }
    }
    const AttemptState first_state = d.dependencies().empty() ? AttemptState::runnable : AttemptState::pending;
    auto attempt = conn.execute(insert_first_attempt_sql, {root_key, d.operation_id(), word(first_state)});
    if (!attempt) return std::unexpected(store_error_at(StoreOperation::write, attempt.error()));
    out.inserted.push_back(d.operation_id());
  }
  return out;
}

std::expected<std::string, StoreError> resolve_registered_root_key(StateStore& store, std::string_view root_key) {
  if (!is_bounded_identifier(root_key)) return std::unexpected(StoreError::invalid_input("invalid root key"));
  auto found = store.connection().query_i64(root_exists_sql, {root_key});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  if (*found == 0) return std::unexpected(StoreError::invalid_input("root is not registered"));
  return std::string(root_key);
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<StoredOperationPayloadDocument>;

}  // namespace velmora::core
