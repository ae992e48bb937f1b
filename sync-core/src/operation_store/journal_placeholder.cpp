#include "operation_store/journal_placeholder.h"

#include "operation_store/journal_task.h"

#include <utility>
#include <vector>

#include "json/codec.h"
#include "operation/identifier.h"
#include "operation/payload.h"
#include "operation_store/journal_insert.h"
#include "operation_store/journal_lease.h"
#include "operation_store/journal_rows.h"
#include "remote_apply/vocabulary.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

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

constexpr std::string_view latest_placeholder_task_sql =
    "SELECT t.operation_id,"
    "(SELECT a.state FROM operation_attempts a WHERE a.root_key=t.root_key AND a.operation_id=t.operation_id "
    "ORDER BY a.attempt_number DESC LIMIT 1) "
    "FROM operation_tasks t WHERE t.root_key=?1 AND t.intent='create_placeholder' "
    "AND CASE WHEN json_valid(t.payload) "
    "THEN json_type(t.payload,'$.payload.PlaceholderMaterialization') IS 'object' ELSE 0 END "
    "AND CASE WHEN json_valid(t.affected_identities) "
    "THEN json_type(t.affected_identities) IS 'array' AND json_array_length(t.affected_identities)=1 "
    "AND json_extract(t.affected_identities,'$[0]') IS ?2 ELSE 0 END "
    "ORDER BY t.created_order DESC LIMIT 1";

}  // namespace

std::expected<std::optional<StoredPlaceholderTask>, StoreError> find_latest_placeholder_task(
    StateStore& store, std::string_view root_key, std::string_view item_id) {
  struct Latest {
    std::string operation_id;
    std::optional<AttemptState> state;
  };
  auto latest = sql::optional_row(store.connection().query_single_row(
      latest_placeholder_task_sql, {root_key, item_id}, [](const sql::Row& row) -> sql::Result<Latest> {
        Latest l;
        sql::RowColumns columns(row);
        columns(l.operation_id).opt_word(l.state, attempt_state_from_word);
        return columns.finish(std::move(l));
      }));
  if (!latest) {
    // A column of the wrong class or an unknown state word is a broken row,
    // not a failed query.
    if (is_malformed_column(latest.error())) {
      return std::unexpected(StoreError::journal(journal_invalid_stored_data, latest.error().describe()));
    }
    return std::unexpected(journal_db_failure(latest.error()));
  }
  if (!*latest) return std::optional<StoredPlaceholderTask>{};

  // The row is rebuilt by the journal's one task reader.
  auto operation_id = OperationId::from((*latest)->operation_id);
  if (!operation_id) return std::unexpected(StoreError::journal(journal_invalid_stored_data, "unbounded operation id"));
  auto root = RootKey::from(root_key);
  if (!root) return std::unexpected(StoreError::journal(journal_invalid_operation, "invalid root key"));
  auto task = load_journal_task(store, *root, *operation_id);
  if (!task) {
    if (task.error().category == StoreErrorCategory::invalid_stored_data) {
      return std::unexpected(StoreError::journal(
          journal_invalid_stored_data, "stored create_placeholder task does not rebuild: " + task.error().detail));
    }
    return std::unexpected(std::move(task.error()));
  }
  if (!*task) {
    return std::unexpected(
        StoreError::journal(journal_invalid_stored_data, "create_placeholder task vanished while read"));
  }
  return std::optional<StoredPlaceholderTask>(
      StoredPlaceholderTask{std::move((*task)->plan_id), std::move((*task)->definition), (*latest)->state});
}

std::expected<void, StoreError> check_latest_attempt_unfinished(StateStore& store, std::string_view root_key,
                                                                std::string_view operation_id) {
  auto latest = read_latest_attempt(store.connection(), root_key, operation_id);
  if (!latest) return std::unexpected(journal_db_failure(latest.error()));
  if (*latest && (*latest)->state && unfinished(*(*latest)->state)) return {};
  return std::unexpected(
      StoreError::journal(journal_invalid_transition, "latest attempt of the operation is not unfinished"));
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
