#include "operation_store/journal_placeholder.h"

#include <utility>
#include <vector>

#include "json/codec.h"
#include "operation/identifier.h"
#include "operation_store/journal_insert.h"
#include "operation/payload.h"
#include "remote_apply/vocabulary.h"

namespace velmora::core {
namespace {

StoreError journal_db_failure(const sql::DatabaseError& e) {
  return StoreError::journal(std::string(journal_sqlite), e.describe());
}

StoreError journal_bad_row(std::string detail) {
  return StoreError::journal(std::string(journal_invalid_stored_data), std::move(detail));
}

bool unfinished(AttemptState s) noexcept {
  switch (s) {
    case AttemptState::pending:
    case AttemptState::runnable:
    case AttemptState::running:
    case AttemptState::waiting_retry:
    case AttemptState::blocked:
      return true;
    default:
      return false;
  }
}

struct TaskRow {
  std::string plan_id;
  std::string operation_id;
  std::string source_event_ids;
  std::string affected_identities;
  std::optional<std::uint64_t> expected_revision;
  std::string preconditions;
  std::string intent;
  std::string priority;
  std::string payload;
  std::string idempotency_key;
  std::uint64_t generation = 0;
  std::optional<std::string> latest_state;
};

// Only tasks in the bound form count: an unbound create_placeholder task was
// never planned against a link epoch. json_valid guards every path read, so a
// malformed document is passed over instead of failing the whole query.
constexpr std::string_view latest_placeholder_task_sql =
    "SELECT t.operation_id,t.source_event_ids,t.affected_identities,t.expected_revision,t.preconditions,"
    "t.intent,t.priority,t.payload,t.idempotency_key,t.generation,t.plan_id,"
    "(SELECT a.state FROM operation_attempts a WHERE a.root_key=t.root_key AND a.operation_id=t.operation_id "
    "ORDER BY a.attempt_number DESC LIMIT 1) "
    "FROM operation_tasks t WHERE t.root_key=?1 AND t.intent='create_placeholder' "
    "AND CASE WHEN json_valid(t.payload) "
    "THEN json_type(t.payload,'$.payload.PlaceholderMaterialization') IS 'object' ELSE 0 END "
    "AND CASE WHEN json_valid(t.affected_identities) "
    "THEN json_type(t.affected_identities) IS 'array' AND json_array_length(t.affected_identities)=1 "
    "AND json_extract(t.affected_identities,'$[0]') IS ?2 ELSE 0 END "
    "ORDER BY t.created_order DESC LIMIT 1";

constexpr std::string_view task_dependencies_sql =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY rowid";

std::expected<OperationDefinition, StoreError> rebuild_definition(StateStore& store, std::string_view root_key,
                                                                  TaskRow row) {
  auto sources = json::read<std::vector<std::string>>(row.source_event_ids);
  auto affected = json::read<std::vector<std::string>>(row.affected_identities);
  auto preconditions = json::read<std::vector<std::string>>(row.preconditions);
  auto document = json::read<StoredOperationPayloadDocument>(row.payload);
  auto intent = operation_intent_from_word(row.intent);
  auto lane = operation_lane_from_word(row.priority);
  if (!sources || !affected || !preconditions || !document || !intent || !lane) {
    return std::unexpected(journal_bad_row("create_placeholder task row does not read back"));
  }
  auto deps = store.connection().query_rows(task_dependencies_sql, {root_key, row.operation_id},
                                            [](const sql::Row& r) { return r.text(0); });
  if (!deps) return std::unexpected(journal_db_failure(deps.error()));

  OperationDefinitionParts parts;
  parts.operation_id = std::move(row.operation_id);
  parts.source_event_ids = std::move(*sources);
  parts.affected_identities = std::move(*affected);
  parts.expected_revision = row.expected_revision;
  parts.preconditions = std::move(*preconditions);
  parts.intent = *intent;
  parts.payload = std::move(document->payload);
  parts.guards = std::move(document->guards);
  parts.dependencies = std::move(*deps);
  parts.priority = *lane;
  parts.generation = row.generation;
  parts.idempotency_key = std::move(row.idempotency_key);
  auto built = build_operation_definition(std::move(parts));
  if (!built) return std::unexpected(journal_bad_row("stored create_placeholder task is not a valid definition"));
  return std::move(*built);
}

}  // namespace

std::expected<std::string, StoreError> validate_bounded_identifier(std::string text) {
  if (!is_bounded_identifier(text)) {
    return std::unexpected(StoreError::journal(std::string(journal_invalid_operation), "identifier blank or too long"));
  }
  return text;
}

std::expected<std::optional<StoredPlaceholderTask>, StoreError> find_latest_placeholder_task(
    StateStore& store, std::string_view root_key, std::string_view item_id) {
  auto rows = store.connection().query_rows(
      latest_placeholder_task_sql, {root_key, item_id}, [](const sql::Row& r) -> sql::Result<TaskRow> {
#define VELMORA_COLUMN(field, expr)                           \
  if (auto v = (expr); v) t.field = std::move(*v);            \
  else                                                        \
    return std::unexpected(std::move(v.error()))
        TaskRow t;
        VELMORA_COLUMN(operation_id, r.text(0));
        VELMORA_COLUMN(source_event_ids, r.text(1));
        VELMORA_COLUMN(affected_identities, r.text(2));
        VELMORA_COLUMN(expected_revision, r.opt_u64(3));
        VELMORA_COLUMN(preconditions, r.text(4));
        VELMORA_COLUMN(intent, r.text(5));
        VELMORA_COLUMN(priority, r.text(6));
        VELMORA_COLUMN(payload, r.text(7));
        VELMORA_COLUMN(idempotency_key, r.text(8));
        VELMORA_COLUMN(generation, r.u64(9));
        VELMORA_COLUMN(plan_id, r.text(10));
        VELMORA_COLUMN(latest_state, r.opt_text(11));
#undef VELMORA_COLUMN
        return t;
      });
  if (!rows) {
    // A column of the wrong class is a broken row, not a failed query.
    if (rows.error().kind == sql::DatabaseErrorKind::sqlite_failure) return std::unexpected(journal_db_failure(rows.error()));
    return std::unexpected(journal_bad_row(rows.error().describe()));
  }
  if (rows->empty()) return std::optional<StoredPlaceholderTask>{};

  TaskRow row = std::move(rows->front());
  std::optional<AttemptState> state;
  if (row.latest_state) {
    state = attempt_state_from_word(*row.latest_state);
    if (!state) return std::unexpected(journal_bad_row("unknown attempt state word"));
  }
  std::string plan_id = std::move(row.plan_id);
  auto definition = rebuild_definition(store, root_key, std::move(row));
  if (!definition) return std::unexpected(std::move(definition.error()));
  return std::optional<StoredPlaceholderTask>(StoredPlaceholderTask{std::move(plan_id), std::move(*definition), state});
}

constexpr std::string_view latest_attempt_sql =
    "SELECT attempt_number,state,lease_generation FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1";

std::expected<void, StoreError> check_latest_attempt_unfinished(StateStore& store, std::string_view root_key,
                                                                std::string_view operation_id) {
  auto rows = store.connection().query_rows(latest_attempt_sql, {root_key, operation_id},
                                            [](const sql::Row& r) { return r.text(1); });
  if (!rows) return std::unexpected(journal_db_failure(rows.error()));
  if (!rows->empty()) {
    auto state = attempt_state_from_word(rows->front());
    if (state && unfinished(*state)) return {};
  }
  return std::unexpected(StoreError::journal(std::string(journal_invalid_transition),
                                             "latest attempt of the operation is not unfinished"));
}

// The latest attempt is the one with the highest number; only it carries the
// operation's state, so older attempts are never touched.
constexpr std::string_view cancel_placeholder_hydration_sql =
    "UPDATE operation_attempts SET state='cancelled',failure_category='remote_metadata_invalidated',"
    "not_before_unix_ms=NULL "
    "WHERE root_key=?1 AND state IN ('pending','runnable','running','waiting_retry','blocked') "
    "AND attempt_number=(SELECT MAX(l.attempt_number) FROM operation_attempts l "
    "WHERE l.root_key=operation_attempts.root_key AND l.operation_id=operation_attempts.operation_id) "
    "AND operation_id IN (SELECT t.operation_id FROM operation_tasks t "
    "WHERE t.root_key=?1 AND t.intent IN ('create_placeholder','hydrate_range') "
    "AND CASE WHEN json_valid(t.affected_identities) "
    "THEN json_type(t.affected_identities) IS 'array' AND json_array_length(t.affected_identities)=1 "
    "AND json_extract(t.affected_identities,'$[0]') IS ?2 ELSE 0 END "
    "AND NOT (CASE WHEN json_valid(t.payload) THEN COALESCE("
    "json_extract(t.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode'),"
    "json_extract(t.payload,'$.payload.Metadata.CreatePlaceholder.materialization_mode')) "
    "IS 'BindExistingResident' ELSE 0 END "
    "AND EXISTS(SELECT 1 FROM sync_tree_items i WHERE i.root_key=?1 AND i.item_id=?2 AND i.tombstone<>0)))";

std::expected<std::int64_t, StoreError> cancel_placeholder_hydration_attempts(StateStore& store,
                                                                              std::string_view root_key,
                                                                              std::string_view item_id) {
  auto changed = store.connection().execute(cancel_placeholder_hydration_sql, {root_key, item_id});
  if (!changed) return std::unexpected(journal_db_failure(changed.error()));
  return *changed;
}

constexpr std::string_view release_operation_sql =
    "UPDATE operation_attempts SET state='runnable' "
    "WHERE root_key=?1 AND operation_id=?2 AND state='pending' "
    "AND attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM operation_dependencies d WHERE d.root_key=?1 AND d.operation_id=?2 "
    "AND (SELECT a.state FROM operation_attempts a WHERE a.root_key=?1 AND a.operation_id=d.depends_on_operation_id "
    "ORDER BY a.attempt_number DESC LIMIT 1) IS NOT 'succeeded')";

std::expected<bool, StoreError> release_operation_if_ready(StateStore& store, std::string_view root_key,
                                                           std::string_view operation_id) {
  auto changed = store.connection().execute(release_operation_sql, {root_key, operation_id});
  if (!changed) return std::unexpected(journal_db_failure(changed.error()));
  return *changed == 1;
}

}  // namespace velmora::core
