#include "store/local_objects/remote_apply_claim_reads.h"

#include "store/db/sql_text.h"
#include "store/local_objects/bootstrap_absence.h"
#include "store/operation_store/open_checkpoint_floor.h"

namespace velmora::core {

namespace {

// Read from the root's checkpoint floor (?3 its row, ?4 the listed ones):
// every row it asks for is an open one.
constexpr std::string_view bootstrap_absence_removals_sql =
    "SELECT checkpoint.operation_id FROM remote_apply_checkpoints AS checkpoint"
    " WHERE +checkpoint.root_key=?1"
    " AND (checkpoint.rowid>=?3 OR checkpoint.rowid IN (SELECT value FROM json_each(?4)))"
    " AND checkpoint.effect='remove_same_link'"
    " AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.phase IN ('effect_started','platform_acknowledged')"
    " AND substr(checkpoint.operation_id,1,length(?2))=?2"
    " AND NOT EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=checkpoint.root_key"
    " AND tree.item_id=checkpoint.item_id)"
    " ORDER BY checkpoint.operation_id";

// Any acknowledgement that is not yet "acknowledged" holds the item: a
// remote apply must not race the echo of the item's own local change.
constexpr std::string_view pending_native_ack_sql =
    "SELECT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=ack.root_key AND echo.operation_id=ack.operation_id"
    " WHERE ack.root_key=?1 AND echo.expected_item_id=?2 AND ack.ack_state<>'acknowledged')";

// The item's applied revision came from a committed remote apply that left
// lease facts behind; only then are older untouched siblings provably stale.
constexpr std::string_view applied_through_remote_apply_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states AS state"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=state.root_key"
    " AND checkpoint.item_id=state.item_id AND checkpoint.revision=state.applied_revision"
    " AND checkpoint.phase='writer_committed'"
    " JOIN remote_apply_lease_facts AS facts ON facts.root_key=checkpoint.root_key"
    " AND facts.operation_id=checkpoint.operation_id AND facts.attempt_number=checkpoint.attempt_number"
    " WHERE state.root_key=?1 AND state.item_id=?2 AND state.applied_revision>?3)";

// Shared by the probe and the update so both name the same attempts.
constexpr sql::ConstText stale_sibling_filter =
    " attempt.root_key=?1 AND attempt.attempt_number=0 AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL"
    " AND (attempt.state IN ('pending','runnable') OR (attempt.state='blocked'"
    " AND attempt.failure_category='download_traffic_blocked' AND attempt.not_before_unix_ms IS NULL))"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=attempt.root_key"
    " AND later.operation_id=attempt.operation_id AND later.attempt_number>0)"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS task JOIN item_runtime_states AS state"
    " ON state.root_key=task.root_key AND state.item_id=?2"
    " WHERE task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id"
    " AND task.intent IN ('apply_remote_placement','refresh_resident_content','create_placeholder')"
    " AND json_valid(task.affected_identities) AND json_array_length(task.affected_identities)=1"
    " AND json_extract(task.affected_identities,'$[0]')=?2"
    " AND task.expected_revision IS NOT NULL AND task.expected_revision<state.applied_revision)";

constexpr auto given_sibling_stale_text =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE" + stale_sibling_filter +
    " AND attempt.operation_id=?3)";
constexpr std::string_view given_sibling_stale_sql = given_sibling_stale_text;

constexpr auto cancel_stale_siblings_text =
    "UPDATE operation_attempts AS attempt SET state='cancelled',"
    " failure_category=CASE WHEN attempt.failure_category='download_traffic_blocked'"
    " THEN 'download_traffic_blocked' ELSE 'remote_metadata_invalidated' END,"
    " not_before_unix_ms=NULL WHERE" +
    stale_sibling_filter;
constexpr std::string_view cancel_stale_siblings_sql = cancel_stale_siblings_text;

}  // namespace

std::expected<std::vector<std::string>, StoreError> pending_bootstrap_absence_removals(StateStore& store,
                                                                                      const RootKey& root_key) {
  const OpenCheckpointFloor floor = open_checkpoint_floor(store, root_key);
  auto rows = store.connection().query_rows(bootstrap_absence_removals_sql,
                                            {root_key.view(), bootstrap_absence_task_prefix, floor.from_rowid,
                                             floor.open_before},
                                            [](const sql::Row& row) { return row.text(0); });
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

std::expected<bool, StoreError> find_eligible_native_echo_ack_for_item(StateStore& store, const RootKey& root_key,
                                                                      std::string_view item_id) {
  auto r = store.connection().query_i64(pending_native_ack_sql, {root_key.view(), item_id});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r != 0;
}

std::expected<bool, StoreError> item_applied_past_revision(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id, std::int64_t expected_revision) {
  auto applied =
      store.connection().query_i64(applied_through_remote_apply_sql, {root_key.view(), item_id, expected_revision});
  if (!applied) return std::unexpected(store_error_at(StoreOperation::load, applied.error()));
  return *applied != 0;
}

std::expected<bool, StoreError> cancel_superseded_remote_apply_siblings(StateStore& store, const RootKey& root_key,
                                                                       std::string_view item_id,
                                                                       const OperationId& operation_id) {
  auto& conn = store.connection();
  auto given = conn.query_i64(given_sibling_stale_sql, {root_key.view(), item_id, operation_id.view()});
  if (!given) return std::unexpected(store_error_at(StoreOperation::load, given.error()));
  auto cancelled = conn.execute(cancel_stale_siblings_sql, {root_key.view(), item_id});
  if (!cancelled) return std::unexpected(store_error_at(StoreOperation::write, cancelled.error()));
  return *given != 0;
}

}  // namespace velmora::core
