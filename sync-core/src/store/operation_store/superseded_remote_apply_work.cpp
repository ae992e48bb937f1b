#include "store/operation_store/superseded_remote_apply_work.h"

#include <string>
#include <utility>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {
namespace {

// At most this many operations leave per call; the rest waits for the next
// commit on the item.
constexpr std::int64_t retirement_batch = 128;

// Records that keep an operation as evidence of something else: its
// dependency edges, the service's receipt, a conflict family or generation
// naming it, and preservation or recovery work. `r` and `o` are SQL
// expressions for the operation's root key and id.
template <std::size_t R, std::size_t O>
constexpr auto operation_is_pinned(const sql::ConstText<R>& r, const sql::ConstText<O>& o) {
  return "EXISTS(SELECT 1 FROM operation_dependencies AS dep WHERE dep.root_key=" + r + " AND (dep.operation_id=" + o +
         " OR dep.depends_on_operation_id=" + o + "))" +
         " OR EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=" + r +
         " AND receipt.operation_id=" + o + ")" +
         " OR EXISTS(SELECT 1 FROM conflict_records AS family WHERE family.root_key=" + r +
         " AND (family.preservation_operation_id=" + o + " OR family.apply_operation_id=" + o +
         " OR family.upload_operation_id=" + o + "))" +
         " OR EXISTS(SELECT 1 FROM conflict_generations AS gen WHERE gen.root_key=" + r +
         " AND (gen.preservation_operation_id=" + o + " OR gen.apply_operation_id=" + o +
         " OR gen.upload_operation_id=" + o + "))" +
         " OR EXISTS(SELECT 1 FROM preservation_checkpoints AS keep WHERE keep.root_key=" + r +
         " AND keep.operation_id=" + o + ")" +
         " OR EXISTS(SELECT 1 FROM recovery_records AS recovery WHERE recovery.root_key=" + r +
         " AND recovery.operation_id=" + o + ")";
}

// ?1 root, ?2 item, ?3 the new revision, ?4 the one operation allowed or NULL.
// Only attempt 0 that never ran, is the operation's only attempt and left no
// trace anywhere is cancelled; a download-blocked attempt keeps its reason.
// The attempts are reached through the item's own tasks (the task index
// leads with the affected identities), not by reading every attempt of the
// root.
constexpr std::string_view cancel_unstarted_sql =
    "UPDATE operation_attempts SET state='cancelled',failure_category=CASE WHEN "
    "failure_category='download_traffic_blocked' THEN 'download_traffic_blocked' ELSE 'remote_metadata_invalidated' "
    "END WHERE operation_attempts.root_key=?1 AND operation_attempts.operation_id IN (SELECT task.operation_id"
    " FROM operation_tasks AS task WHERE task.root_key=?1 AND task.affected_identities=json_array(?2)"
    " AND task.intent IN ('apply_remote_placement','refresh_resident_content','create_placeholder')"
    " AND task.expected_revision<?3) AND operation_attempts.attempt_number=0"
    " AND (operation_attempts.state IN ('pending','runnable') OR (operation_attempts.state='blocked'"
    " AND operation_attempts.failure_category='download_traffic_blocked'"
    " AND operation_attempts.not_before_unix_ms IS NULL))"
    " AND operation_attempts.lease_generation IS NULL AND operation_attempts.started_unix_ms IS NULL"
    " AND operation_attempts.finished_unix_ms IS NULL AND operation_attempts.retry_count=0"
    " AND operation_attempts.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=operation_attempts.root_key"
    " AND other.operation_id=operation_attempts.operation_id AND other.attempt_number<>0)"
    " AND (?4 IS NULL OR (operation_attempts.operation_id=?4"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_lease_facts AS lease WHERE lease.root_key=operation_attempts.root_key"
    " AND lease.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS edge WHERE edge.root_key=operation_attempts.root_key"
    " AND (edge.operation_id=operation_attempts.operation_id"
    " OR edge.depends_on_operation_id=operation_attempts.operation_id))))"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS applied WHERE applied.root_key=operation_attempts.root_key"
    " AND applied.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS transfer WHERE transfer.root_key=operation_attempts.root_key"
    " AND transfer.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=operation_attempts.root_key"
    " AND receipt.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=operation_attempts.root_key"
    " AND echo.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM preservation_checkpoints AS keep WHERE keep.root_key=operation_attempts.root_key"
    " AND keep.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM recovery_records AS recovery WHERE recovery.root_key=operation_attempts.root_key"
    " AND recovery.operation_id=operation_attempts.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM conflict_records AS family WHERE family.root_key=operation_attempts.root_key"
    " AND (family.preservation_operation_id=operation_attempts.operation_id"
    " OR family.apply_operation_id=operation_attempts.operation_id"
    " OR family.upload_operation_id=operation_attempts.operation_id))"
    " AND NOT EXISTS(SELECT 1 FROM conflict_generations AS gen WHERE gen.root_key=operation_attempts.root_key"
    " AND (gen.preservation_operation_id=operation_attempts.operation_id"
    " OR gen.apply_operation_id=operation_attempts.operation_id"
    " OR gen.upload_operation_id=operation_attempts.operation_id))";

// ?1 root, ?2 item, ?3 the new revision. A conflict that still has a
// generation, a recovery record or a held name is not finished history.
constexpr std::string_view delete_resolved_conflicts_sql =
    "DELETE FROM conflict_records WHERE root_key=?1 AND item_id=?2 AND conflict_kind='metadata_only'"
    " AND conflict_state='resolved' AND resolution_reason='metadata_only_remote_won' AND pending_revision<?3"
    " AND NOT EXISTS(SELECT 1 FROM conflict_generations AS gen WHERE gen.root_key=conflict_records.root_key"
    " AND gen.conflict_id=conflict_records.conflict_id)"
    " AND NOT EXISTS(SELECT 1 FROM recovery_records AS recovery WHERE recovery.root_key=conflict_records.root_key"
    " AND recovery.conflict_id=conflict_records.conflict_id)"
    " AND NOT EXISTS(SELECT 1 FROM namespace_reservations AS name WHERE name.root_key=conflict_records.root_key"
    " AND name.reservation_owner_kind='conflict' AND name.reservation_owner_id=conflict_records.conflict_id)";

// ?1 root, ?2 item, ?3 the new revision, ?4 the row limit.
//
// Besides the pinned operations, five kinds of finished checkpoint stay as
// bridges that later checks walk:
// - the first committed checkpoint after a succeeded placeholder creation
//   whose lease carried the file the placeholder was bound to;
// - a relocate or refresh committed after an echoed, acknowledged file
//   update whose lease acted on the uploaded object;
// - the checkpoint of the undo of an echoed namespace change;
// - a relocate or refresh whose lease replaced a file object that an echoed
//   rename or move touched (the successor that object lives on as);
// - a relocate or refresh whose lease acted on the new object of a completed
//   replacement bind.
// Only the first guard is exact. The other four keep every checkpoint that
// could be such a bridge rather than only the first one: whether the
// rename's hand-off source is settled, and the other agreement proofs, are
// not decided here, so in doubt the history stays.
constexpr auto select_finished_checkpoints_text =
    "SELECT checkpoint.operation_id FROM remote_apply_checkpoints AS checkpoint"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE checkpoint.root_key=?1 AND checkpoint.item_id=?2 AND checkpoint.revision<?3"
    " AND ((checkpoint.phase='writer_committed' AND checkpoint.terminal_disposition IS NULL"
    " AND attempt.state='succeeded' AND attempt.failure_category IS NULL)"
    " OR (checkpoint.terminal_disposition='superseded_newer_revision' AND attempt.state='cancelled'"
    " AND attempt.failure_category='remote_metadata_invalidated'))"
    " AND NOT (" +
    operation_is_pinned(sql::ConstText("checkpoint.root_key"), sql::ConstText("checkpoint.operation_id")) +
    ")"
    // placeholder bridge
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS creation WHERE creation.root_key=?1"
    " AND creation.intent='create_placeholder' AND creation.affected_identities=json_array(?2)"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS created WHERE created.root_key=creation.root_key"
    " AND created.operation_id=creation.operation_id AND created.state='succeeded')"
    " AND (SELECT bridge.operation_id FROM remote_apply_checkpoints AS bridge"
    " JOIN remote_apply_lease_facts AS bridge_lease ON bridge_lease.root_key=bridge.root_key"
    " AND bridge_lease.operation_id=bridge.operation_id AND bridge_lease.attempt_number=bridge.attempt_number"
    " WHERE bridge.root_key=?1 AND bridge.item_id=?2 AND bridge.phase='writer_committed'"
    " AND bridge.revision>COALESCE(creation.expected_revision,-1)"
    " AND bridge_lease.source_local_identity IS NOT NULL AND bridge_lease.expected_usn>0"
    " AND bridge_lease.prior_identity_generation=CASE WHEN json_valid(creation.payload) THEN"
    " json_extract(creation.payload,'$.payload.PlaceholderMaterialization.binding.identity_generation') END"
    " ORDER BY bridge.revision,bridge.operation_id LIMIT 1)=checkpoint.operation_id)"
    // content bridge of an echoed upload
    " AND NOT (checkpoint.phase='writer_committed' AND checkpoint.effect IN ('relocate_same_link','refresh_resident')"
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS upload"
    " JOIN native_echo_acknowledgements AS ack ON ack.root_key=upload.root_key AND ack.operation_id=upload.operation_id"
    " JOIN local_objects AS uploaded ON uploaded.root_key=upload.root_key"
    " AND uploaded.local_object_id=upload.local_object_id"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    " AND lease.operation_id=checkpoint.operation_id AND lease.source_local_identity=uploaded.platform_key"
    " WHERE upload.root_key=checkpoint.root_key AND upload.expected_mutation_kind='file_update'"
    " AND upload.echo_state='echoed' AND upload.response_state='responded' AND ack.ack_state='acknowledged'"
    " AND checkpoint.revision>COALESCE(upload.authoritative_echo_revision,-1)))"
    // namespace undo
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS undone WHERE undone.root_key=checkpoint.root_key"
    " AND checkpoint.operation_id='namespace-undo:'||undone.operation_id)"
    // retained successor
    " AND NOT (checkpoint.phase='writer_committed' AND checkpoint.effect IN ('relocate_same_link','refresh_resident')"
    " AND EXISTS(SELECT 1 FROM remote_apply_lease_facts AS lease"
    " JOIN local_objects AS original ON original.root_key=lease.root_key"
    " AND original.platform_key=lease.source_local_identity"
    " WHERE lease.root_key=checkpoint.root_key AND lease.operation_id=checkpoint.operation_id"
    " AND lease.expected_usn IS NOT NULL"
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS moved WHERE moved.root_key=original.root_key"
    " AND moved.expected_mutation_kind IN ('rename','move') AND moved.echo_state='echoed'"
    " AND (moved.expected_item_id=checkpoint.item_id OR moved.local_object_id=original.local_object_id"
    " OR EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=original.root_key"
    " AND ((lane.old_local_object_id=original.local_object_id AND lane.new_local_object_id=moved.local_object_id)"
    " OR (lane.new_local_object_id=original.local_object_id AND lane.old_local_object_id=moved.local_object_id)))))))"
    // after a completed replacement bind
    " AND NOT (checkpoint.effect IN ('relocate_same_link','refresh_resident')"
    " AND EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=bind.root_key"
    " AND lease.operation_id=checkpoint.operation_id"
    " WHERE bind.root_key=checkpoint.root_key AND bind.state='completed'"
    " AND (lease.source_local_identity=bind.new_platform_key OR lease.source_local_identity=(SELECT"
    " successor.platform_key FROM local_objects AS successor WHERE successor.root_key=bind.root_key"
    " AND successor.local_object_id=bind.new_local_object_id))))"
    " ORDER BY checkpoint.revision,checkpoint.operation_id LIMIT ?4";
constexpr std::string_view select_finished_checkpoints_sql = select_finished_checkpoints_text;

// Whether the item has any older checkpoint or any older apply or
// placeholder task at all. Usually it has neither (its first apply, or the
// commit before already retired them), and then the long statements of the
// steps that could only find such rows are not run.
constexpr std::string_view older_checkpoint_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE root_key=?1 AND item_id=?2 AND revision<?3)";

constexpr std::string_view older_task_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND affected_identities=json_array(?2)"
    " AND intent IN ('apply_remote_placement','apply_remote_tombstone','refresh_resident_content',"
    "'create_placeholder') AND expected_revision<?3)";

constexpr std::string_view delete_lease_facts_sql =
    "DELETE FROM remote_apply_lease_facts WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view delete_checkpoint_sql =
    "DELETE FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2 AND item_id=?3 AND revision<?4"
    " AND ((phase='writer_committed' AND terminal_disposition IS NULL)"
    " OR terminal_disposition='superseded_newer_revision')";

// The attempts and transfer segments go with the task.
constexpr std::string_view delete_task_sql = "DELETE FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

// ?1 root, ?2 item, ?3 the new revision, ?4 the row limit. An apply that
// never started (or was invalidated before it did) and left no trace.
constexpr auto select_unstarted_applies_text =
    "SELECT task.operation_id FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=0"
    " WHERE task.root_key=?1 AND task.affected_identities=json_array(?2)"
    " AND task.intent IN ('apply_remote_placement','apply_remote_tombstone') AND task.expected_revision<?3"
    " AND ((attempt.state IN ('pending','runnable') AND attempt.failure_category IS NULL)"
    " OR (attempt.state='cancelled' AND attempt.failure_category='remote_metadata_invalidated'))"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=task.root_key"
    " AND other.operation_id=task.operation_id AND other.attempt_number<>0)"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS applied WHERE applied.root_key=task.root_key"
    " AND applied.operation_id=task.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS transfer WHERE transfer.root_key=task.root_key"
    " AND transfer.operation_id=task.operation_id)"
    " AND NOT (" +
    operation_is_pinned(sql::ConstText("task.root_key"), sql::ConstText("task.operation_id")) +
    ")"
    " ORDER BY task.expected_revision,task.created_order,task.operation_id LIMIT ?4";
constexpr std::string_view select_unstarted_applies_sql = select_unstarted_applies_text;

// The guards of the selection again, so only the row that was chosen goes.
constexpr std::string_view delete_unstarted_apply_sql =
    "DELETE FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND expected_revision<?3"
    " AND affected_identities=json_array(?4) AND intent IN ('apply_remote_placement','apply_remote_tombstone')"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS applied WHERE applied.root_key=?1"
    " AND applied.operation_id=?2)";

std::expected<bool, StoreError> any_row(sql::Connection& conn, std::string_view sql, sql::Params params) {
  auto found = conn.query_i64(sql, params);
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

std::expected<std::vector<std::string>, StoreError> select_ids(sql::Connection& conn, std::string_view sql,
                                                                sql::Params params) {
  auto rows = conn.query_rows(sql, params, [](const sql::Row& row) { return row.text(0); });
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

// A delete that must take exactly one row: anything else means the rows the
// selection saw are not what the store holds.
std::expected<void, StoreError> delete_one(sql::Connection& conn, std::string_view sql, sql::Params params,
                                           std::string_view what, std::string_view operation_id) {
  auto changed = conn.execute(sql, params);
  if (!changed) return std::unexpected(store_error_at(StoreOperation::write, changed.error()));
  if (*changed != 1)
    return std::unexpected(StoreError::invalid_stored_data(std::string(what) + " of superseded operation '" +
                                                           std::string(operation_id) + "' removed " +
                                                           std::to_string(*changed) + " rows"));
  return {};
}

}  // namespace

std::expected<std::int64_t, StoreError> cancel_unstarted_remote_apply_attempts(
    StateStore& store, const RootKey& root_key, std::string_view item_id, std::int64_t revision,
    const std::optional<OperationId>& operation_id) {
  const sql::Param operation = operation_id ? sql::Param(operation_id->view()) : sql::Param(sql::null);
  auto cancelled = store.connection().execute(cancel_unstarted_sql, {root_key.view(), item_id, revision, operation});
  if (!cancelled) return std::unexpected(store_error_at(StoreOperation::write, cancelled.error()));
  return *cancelled;
}

std::expected<void, StoreError> retire_superseded_remote_apply_work(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id, std::int64_t revision,
                                                                   const std::optional<OperationId>& operation_id) {
  if (!is_bounded_identifier(item_id)) return std::unexpected(StoreError::invalid_input("invalid item id"));
  auto& conn = store.connection();

  // Steps 1 and 5 only ever touch older tasks, step 3 only older checkpoints.
  auto older_tasks = any_row(conn, older_task_sql, {root_key.view(), item_id, revision});
  if (!older_tasks) return std::unexpected(older_tasks.error());
  auto older_checkpoints = any_row(conn, older_checkpoint_sql, {root_key.view(), item_id, revision});
  if (!older_checkpoints) return std::unexpected(older_checkpoints.error());

  if (*older_tasks) {
    auto cancelled = cancel_unstarted_remote_apply_attempts(store, root_key, item_id, revision, operation_id);
    if (!cancelled) return std::unexpected(cancelled.error());
  }

  auto conflicts = conn.execute(delete_resolved_conflicts_sql, {root_key.view(), item_id, revision});
  if (!conflicts) return std::unexpected(store_error_at(StoreOperation::write, conflicts.error()));

  std::vector<std::string> finished;
  if (*older_checkpoints) {
    auto selected =
        select_ids(conn, select_finished_checkpoints_sql, {root_key.view(), item_id, revision, retirement_batch});
    if (!selected) return std::unexpected(selected.error());
    finished = std::move(*selected);
  }
  for (const auto& id : finished) {
    auto leases = conn.execute(delete_lease_facts_sql, {root_key.view(), id});
    if (!leases) return std::unexpected(store_error_at(StoreOperation::write, leases.error()));
    auto checkpoint =
        delete_one(conn, delete_checkpoint_sql, {root_key.view(), id, item_id, revision}, "checkpoint", id);
    if (!checkpoint) return checkpoint;
    auto task = delete_one(conn, delete_task_sql, {root_key.view(), id}, "task", id);
    if (!task) return task;
  }

  const auto retired = static_cast<std::int64_t>(finished.size());
  if (retired >= retirement_batch || !*older_tasks) return {};

  auto unstarted =
      select_ids(conn, select_unstarted_applies_sql, {root_key.view(), item_id, revision, retirement_batch - retired});
  if (!unstarted) return std::unexpected(unstarted.error());
  for (const auto& id : *unstarted) {
    auto task = delete_one(conn, delete_unstarted_apply_sql, {root_key.view(), id, revision, item_id}, "task", id);
    if (!task) return task;
  }
  return {};
}

}  // namespace velmora::core
