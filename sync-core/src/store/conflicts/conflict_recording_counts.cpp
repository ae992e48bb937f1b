#include "store/conflicts/conflict_recording_counts.h"

#include <string>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view in_flight_original_apply_revision_sql =
    "SELECT checkpoint.revision FROM remote_apply_checkpoints AS checkpoint JOIN conflict_records AS conflict "
    "ON conflict.root_key=checkpoint.root_key AND conflict.apply_operation_id=checkpoint.operation_id "
    "WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2 AND checkpoint.terminal_disposition IS NULL "
    "AND checkpoint.phase IN ('running_lease','cache_committed','handle_inspected','effect_started',"
    "'platform_acknowledged') "
    "AND conflict.conflict_state='applying_remote_original' AND checkpoint.revision<?3 LIMIT 1";
constexpr std::string_view metadata_pending_conflict_count_sql =
    "SELECT COUNT(*) FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 AND conflict_state=?3 "
    "AND pending_revision=?4 AND local_change_sequence=?5 AND pending_remote_action='metadata' "
    "AND pending_content_version IS NULL AND pending_content_fingerprint IS NULL AND base_revision>=0 "
    "AND base_content_version>0 AND base_content_fingerprint IS NOT NULL";
constexpr std::string_view conflict_base_state_count_sql =
    "SELECT COUNT(*) FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 AND conflict_state=?3 "
    "AND pending_revision=?4 AND local_change_sequence=?5 AND base_revision=?6 AND base_content_version=?7 "
    "AND base_content_fingerprint=?8";
// Owning a second reservation spoils the match even when one of them fits.
constexpr std::string_view conflict_reservation_count_sql =
    "SELECT COUNT(*) FROM namespace_reservations AS reservation WHERE reservation.root_key=?1 "
    "AND reservation.scope_id=?2 AND reservation.parent_identity=CASE WHEN ?6<>0 "
    "THEN json_extract(?7,'$.parent_item_id') WHEN ?8<>0 THEN json_extract(?9,'$.parent_identity') "
    "ELSE (SELECT tree.parent_item_id FROM sync_tree_items AS tree WHERE tree.root_key=?1 AND tree.item_id=?5) END "
    "AND reservation.reservation_owner_kind='conflict' AND reservation.reservation_owner_id=?3 "
    "AND reservation.selected_name=json_extract(?4,'$.selected_name') "
    "AND reservation.collision_key=json_extract(?4,'$.collision_key') "
    "AND (SELECT COUNT(*) FROM namespace_reservations AS owned WHERE owned.root_key=?1 "
    "AND owned.reservation_owner_kind='conflict' AND owned.reservation_owner_id=?3)=1";
constexpr std::string_view applying_original_checkpoint_count_sql =
    "SELECT COUNT(*) FROM item_runtime_states AS state JOIN remote_apply_checkpoints AS checkpoint "
    "ON checkpoint.root_key=state.root_key AND checkpoint.item_id=state.item_id AND checkpoint.operation_id=?3 "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "WHERE state.root_key=?1 AND state.item_id=?2 AND state.conflict_state='applying_remote_original' "
    "AND state.pending_revision=?4 AND state.local_change_sequence=?5 AND checkpoint.revision=?4 "
    "AND checkpoint.terminal_disposition IS NULL AND checkpoint.phase IN ('running_lease','cache_committed',"
    "'handle_inspected','effect_started','platform_acknowledged') AND attempt.state IN ('running','waiting_retry')";
constexpr std::string_view committed_original_apply_count_sql =
    "SELECT COUNT(*) FROM item_runtime_states AS state JOIN remote_apply_checkpoints AS checkpoint "
    "ON checkpoint.root_key=state.root_key AND checkpoint.item_id=state.item_id AND checkpoint.operation_id=?3 "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "WHERE state.root_key=?1 AND state.item_id=?2 AND state.conflict_state='none' AND state.applied_revision>=?4 "
    "AND checkpoint.revision=?4 AND checkpoint.phase='writer_committed' AND attempt.state='succeeded'";
constexpr std::string_view unstarted_latest_attempt_count_sql =
    "SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=operation_attempts.root_key AND latest.operation_id=operation_attempts.operation_id) "
    "AND state IN ('pending','runnable') "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2)";
constexpr std::string_view in_flight_apply_checkpoint_count_sql =
    "SELECT COUNT(*) FROM operation_attempts AS attempt JOIN remote_apply_checkpoints AS checkpoint "
    "ON checkpoint.root_key=attempt.root_key AND checkpoint.operation_id=attempt.operation_id "
    "AND checkpoint.attempt_number=attempt.attempt_number "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=(SELECT "
    "MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE latest.root_key=attempt.root_key "
    "AND latest.operation_id=attempt.operation_id) AND attempt.state IN ('running','waiting_retry') "
    "AND checkpoint.item_id=?3 AND checkpoint.revision=?4 AND checkpoint.terminal_disposition IS NULL "
    "AND checkpoint.phase IN ('running_lease','cache_committed','handle_inspected','effect_started',"
    "'platform_acknowledged')";
constexpr std::string_view committed_apply_checkpoint_count_sql =
    "SELECT COUNT(*) FROM operation_attempts AS attempt JOIN remote_apply_checkpoints AS checkpoint "
    "ON checkpoint.root_key=attempt.root_key AND checkpoint.operation_id=attempt.operation_id "
    "AND checkpoint.attempt_number=attempt.attempt_number "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=(SELECT "
    "MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE latest.root_key=attempt.root_key "
    "AND latest.operation_id=attempt.operation_id) AND attempt.state='succeeded' AND checkpoint.item_id=?3 "
    "AND checkpoint.revision=?4 AND checkpoint.phase='writer_committed' AND checkpoint.terminal_disposition IS NULL";
constexpr std::string_view detected_conflict_state_count_sql =
    "SELECT COUNT(*) FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 AND conflict_state='detected' "
    "AND pending_revision=?3 AND local_change_sequence=?4";
constexpr std::string_view live_scope_root_folder_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM scope_root_identities AS root_identity JOIN sync_tree_items AS root_item "
    "ON root_item.root_key=root_identity.root_key AND root_item.scope_id=root_identity.scope_id "
    "AND root_item.item_id=root_identity.item_id "
    "WHERE root_identity.root_key=?1 AND root_identity.scope_id=?2 AND root_identity.item_id=?3 "
    "AND root_item.kind='folder' AND root_item.tombstone=0)";
constexpr std::string_view recovery_root_and_reservation_count_sql =
    "SELECT (SELECT COUNT(*) FROM recovery_registrations AS registration JOIN sync_root_platforms AS platform "
    "ON platform.root_key=registration.root_key WHERE registration.root_key=?1 AND registration.state='active' "
    "AND length(registration.directory_identity)>0 AND platform.platform='windows' "
    "AND length(platform.registration_tag)=16 AND platform.provider_registration_version>0)"
    "+(SELECT COUNT(*) FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND reservation_owner_kind='recovery' AND reservation_owner_id=?5 AND selected_name=?6)";

// Whether an operation task (`alias`) touches the item ?4 and comes from the
// remote change ?3. Only the first 64 listed identities are looked at; a
// longer or malformed list is taken to touch every item.
std::string from_the_change(std::string_view alias) {
  const std::string a(alias);
  return "(json_type(" + a + ".affected_identities)<>'array' OR json_array_length(" + a +
         ".affected_identities)>64 OR EXISTS(SELECT 1 FROM json_each(" + a +
         ".affected_identities) AS affected WHERE affected.key<64 AND affected.value=?4)) AND (" + a +
         ".source_event_ids=json_array('remote-change:'||?3) OR " + a +
         ".intent IN ('apply_remote_placement','apply_remote_tombstone'))";
}

// The same for a plan task: its `affected` list and its `causes`.
constexpr std::string_view plan_task_from_the_change =
    "(json_type(task.affected)<>'array' OR json_array_length(task.affected)>64 OR EXISTS(SELECT 1 "
    "FROM json_each(task.affected) AS affected WHERE affected.key<64 AND affected.value=?4)) "
    "AND (task.causes=json_array('remote-change:'||?3) OR task.intent IN ('upsert','remove'))";

const std::string& conflict_footprint_count_sql() {
  static const std::string text =
      "SELECT (SELECT COUNT(*) FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_id=?2)"
      "+(SELECT COUNT(*) FROM operation_tasks AS task WHERE task.root_key=?1 AND " + from_the_change("task") + ")"
      "+(SELECT COUNT(*) FROM operation_dependencies AS dependency JOIN operation_tasks AS task "
      "ON task.root_key=dependency.root_key AND task.operation_id=dependency.operation_id "
      "LEFT JOIN operation_tasks AS parent ON parent.root_key=dependency.root_key "
      "AND parent.operation_id=dependency.depends_on_operation_id WHERE dependency.root_key=?1 AND (" +
      from_the_change("task") + " OR " + from_the_change("parent") + "))"
      "+(SELECT COUNT(*) FROM operation_attempts AS attempt JOIN operation_tasks AS task "
      "ON task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id WHERE attempt.root_key=?1 AND " +
      from_the_change("task") + ")"
      "+(SELECT COUNT(*) FROM remote_apply_checkpoints AS checkpoint WHERE checkpoint.root_key=?1 "
      "AND checkpoint.item_id=?4)"
      "+(SELECT COUNT(*) FROM mutation_receipts AS receipt JOIN operation_tasks AS task "
      "ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id WHERE receipt.root_key=?1 AND " +
      from_the_change("task") + ")"
      "+(SELECT COUNT(*) FROM tasks AS task WHERE task.root_key=?1 AND " + std::string(plan_task_from_the_change) +
      ")"
      "+(SELECT COUNT(*) FROM task_checkpoints AS checkpoint JOIN tasks AS task ON task.root_key=checkpoint.root_key "
      "AND task.task_id=checkpoint.task_id WHERE checkpoint.root_key=?1 AND " +
      std::string(plan_task_from_the_change) + ")"
      "+(SELECT COUNT(*) FROM conflict_generations WHERE root_key=?1 AND conflict_id=?2)";
  return text;
}

}  // namespace

sql::Result<std::optional<std::int64_t>> in_flight_original_apply_revision(sql::Connection& conn,
                                                                           const RootKey& root_key,
                                                                           std::string_view apply_operation_id,
                                                                           std::int64_t revision_bound) {
  return sql::optional_row(
      conn.query_i64(in_flight_original_apply_revision_sql, {root_key.view(), apply_operation_id, revision_bound}));
}

sql::Result<std::int64_t> metadata_pending_conflict_count(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view conflict_state,
                                                          const ConflictStateKey& key) {
  return conn.query_i64(metadata_pending_conflict_count_sql, {root_key.view(), key.item_id, conflict_state,
                                                              key.pending_revision, key.local_change_sequence});
}

sql::Result<std::int64_t> conflict_base_state_count(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view conflict_state, const ConflictStateKey& key,
                                                    const ConflictBase& base) {
  return conn.query_i64(conflict_base_state_count_sql,
                        {root_key.view(), key.item_id, conflict_state, key.pending_revision, key.local_change_sequence,
                         base.revision, base.content_version, base.content_fingerprint});
}

sql::Result<std::int64_t> conflict_reservation_count(sql::Connection& conn, const RootKey& root_key,
                                                     std::string_view conflict_id, const ConflictNameSlot& slot) {
  return conn.query_i64(conflict_reservation_count_sql,
                        {root_key.view(), slot.scope_id, conflict_id, slot.selected_placement_json, slot.item_id,
                         slot.parent_item_placement_json.has_value(), slot.parent_item_placement_json,
                         slot.parent_identity_placement_json.has_value(), slot.parent_identity_placement_json});
}

sql::Result<std::int64_t> applying_original_checkpoint_count(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view apply_operation_id,
                                                             const ConflictStateKey& key) {
  return conn.query_i64(applying_original_checkpoint_count_sql,
                        {root_key.view(), key.item_id, apply_operation_id, key.pending_revision,
                         key.local_change_sequence});
}

sql::Result<std::int64_t> committed_original_apply_count(sql::Connection& conn, const RootKey& root_key,
                                                         std::string_view item_id,
                                                         std::string_view apply_operation_id, std::int64_t revision) {
  return conn.query_i64(committed_original_apply_count_sql, {root_key.view(), item_id, apply_operation_id, revision});
}

sql::Result<std::int64_t> unstarted_latest_attempt_count(sql::Connection& conn, const RootKey& root_key,
                                                         std::string_view operation_id) {
  return conn.query_i64(unstarted_latest_attempt_count_sql, {root_key.view(), operation_id});
}

sql::Result<std::int64_t> in_flight_apply_checkpoint_count(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view operation_id, std::string_view item_id,
                                                           std::int64_t revision) {
  return conn.query_i64(in_flight_apply_checkpoint_count_sql, {root_key.view(), operation_id, item_id, revision});
}

sql::Result<std::int64_t> committed_apply_checkpoint_count(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view operation_id, std::string_view item_id,
                                                           std::int64_t revision) {
  return conn.query_i64(committed_apply_checkpoint_count_sql, {root_key.view(), operation_id, item_id, revision});
}

sql::Result<std::int64_t> detected_conflict_state_count(sql::Connection& conn, const RootKey& root_key,
                                                        const ConflictStateKey& key) {
  return conn.query_i64(detected_conflict_state_count_sql,
                        {root_key.view(), key.item_id, key.pending_revision, key.local_change_sequence});
}

sql::Result<std::int64_t> conflict_footprint_count(sql::Connection& conn, const RootKey& root_key,
                                                   std::string_view conflict_id, std::int64_t remote_change_sequence,
                                                   std::string_view item_id) {
  return conn.query_i64(conflict_footprint_count_sql(),
                        {root_key.view(), conflict_id, remote_change_sequence, item_id});
}

sql::Result<std::int64_t> live_scope_root_folder_exists(sql::Connection& conn, const RootKey& root_key,
                                                        std::string_view scope_id, std::string_view item_id) {
  return conn.query_i64(live_scope_root_folder_exists_sql, {root_key.view(), scope_id, item_id});
}

sql::Result<std::int64_t> recovery_root_and_reservation_count(sql::Connection& conn, const RootKey& root_key,
                                                              const RecoveryNameSlot& slot) {
  return conn.query_i64(recovery_root_and_reservation_count_sql,
                        {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key,
                         slot.recovery_owner_id, slot.selected_name});
}

}  // namespace velmora::core
