#include "store/operation_tasks/statement_wrappers.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view next_journal_durable_order_sql =
    "SELECT COALESCE(MAX(durable_order),0)+1 FROM local_observation_journal WHERE root_key=?1";
constexpr std::string_view next_local_observation_order_sql =
    "SELECT next_local_observation_order FROM sync_roots WHERE root_key=?1";
// One text per task table: the table name is never pasted into a statement.
constexpr std::string_view next_plan_order_in_tasks_sql =
    "SELECT COALESCE(MAX(plan_order),-1)+1 FROM tasks WHERE root_key=?1";
constexpr std::string_view next_plan_order_in_final_sql =
    "SELECT COALESCE(MAX(plan_order),-1)+1 FROM final_plan_tasks WHERE root_key=?1";
constexpr std::string_view latest_task_plan_generation_sql =
    "SELECT generation FROM task_plans WHERE root_key=?1 ORDER BY generation DESC LIMIT 1";
constexpr std::string_view pending_collision_plan_generation_sql =
    "SELECT collision_plan_pending_generation FROM sync_roots WHERE root_key=?1 "
    "AND collision_plan_pending_scan_id=?2 AND collision_plan_pending_generation IS NOT NULL";
constexpr std::string_view active_generation_for_binding_sql =
    "SELECT s.active_authority_generation FROM root_authority_state s JOIN root_authority_generations g "
    "ON g.root_key=s.root_key AND g.authority_generation=s.active_authority_generation "
    "WHERE s.root_key=?1 AND g.account_binding=?2 AND g.environment_binding=?3 "
    "AND g.root_directory_identity=?4 AND g.root_tag=?5 AND g.provider_version=?6";
constexpr std::string_view local_change_sequence_of_sql =
    "SELECT local_change_sequence FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view next_platform_identity_generation_sql =
    "SELECT COALESCE(MAX(platform_identity_generation),0)+1 FROM local_objects WHERE root_key=?1 AND platform_key=?2";
constexpr std::string_view proposal_object_change_sequence_sql =
    "SELECT object.local_change_sequence FROM preoperation_proposals proposal JOIN local_objects object "
    "USING(root_key,local_object_id) WHERE proposal.root_key=?1 AND proposal.proposal_id=?2";
constexpr std::string_view journal_event_count_for_object_sql =
    "SELECT COUNT(*) FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view min_listed_event_sequence_sql =
    "SELECT MIN(sequence) FROM local_observation_journal WHERE root_key=?1 "
    "AND event_id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view max_listed_event_sequence_sql =
    "SELECT MAX(sequence) FROM local_observation_journal WHERE root_key=?1 "
    "AND event_id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view unplanned_pending_event_count_sql =
    "SELECT COUNT(*) FROM local_observation_journal WHERE root_key=?1 AND (local_object_id=?2 OR local_object_id=?3) "
    "AND planned_operation_id IS NULL AND status IN ('pending','coalesced')";
constexpr std::string_view planned_listed_event_count_sql =
    "SELECT COUNT(*) FROM json_each(?1) AS source JOIN local_observation_journal AS journal "
    "ON journal.root_key=?2 AND journal.event_id=source.value WHERE journal.local_object_id=?3 "
    "AND journal.status='planned' AND journal.planned_operation_id=?4";
constexpr std::string_view superseding_plan_count_sql =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND intent='reconcile_local_observation' "
    "AND json_extract(payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')=?2";
constexpr std::string_view latest_attempt_number_sql =
    "SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view echo_authority_generation_of_operation_sql =
    "SELECT authority_generation FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view started_registration_candidate_ordinal_sql =
    "SELECT candidate_ordinal FROM recovery_registrations WHERE root_key=?1 AND authority_generation=?2 "
    "AND registration_effect_started=1 AND work_revision=?3";
constexpr std::string_view started_dehydrate_checkpoint_attempt_sql =
    "SELECT attempt_number FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2 "
    "AND idempotency_key=?3 AND item_id=?4 AND revision=?5 AND link_token=?6 AND identity_generation=?7 "
    "AND effect='dehydrate_residency' AND expected_prior_presence=?8 AND phase='effect_started' "
    "AND terminal_disposition IS NULL";
// The attempt that carried the mutation is the hand-off's when the echo's
// operation handed its mutation off.
constexpr std::string_view echoed_rename_revision_sql =
    "SELECT echo.authoritative_echo_revision FROM mutation_echo_expectations AS echo "
    "JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key "
    "AND attempt.operation_id=COALESCE((SELECT handoff.mutation_operation_id FROM mutation_echo_handoffs AS handoff "
    "WHERE handoff.root_key=echo.root_key AND handoff.source_operation_id=echo.operation_id),echo.operation_id) "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.authority_generation=?5 AND echo.echo_state='echoed' AND echo.authoritative_echo_revision IS NOT NULL "
    "AND echo.expected_mutation_kind IN ('rename','move') AND echo.expected_item_id=?6 "
    "AND echo.expected_revision<echo.authoritative_echo_revision "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL "
    "AND attempt.attempt_number>0 AND attempt.lease_generation>0";

sql::Result<std::int64_t> number(sql::Connection& conn, std::string_view statement, sql::Params params) {
  return conn.query_i64(statement, params);
}

sql::Result<std::optional<std::int64_t>> number_or_nothing(sql::Connection& conn, std::string_view statement,
                                                           sql::Params params) {
  return sql::optional_row(conn.query_i64(statement, params));
}

}  // namespace

sql::Result<std::int64_t> next_journal_durable_order(sql::Connection& conn, const RootKey& root_key) {
  return number(conn, next_journal_durable_order_sql, {root_key.view()});
}

sql::Result<std::int64_t> next_local_observation_order(sql::Connection& conn, const RootKey& root_key) {
  return number(conn, next_local_observation_order_sql, {root_key.view()});
}

sql::Result<std::int64_t> next_plan_order(sql::Connection& conn, const RootKey& root_key, PlanTaskTable table) {
  const std::string_view statement =
      table == PlanTaskTable::final_plan_tasks ? next_plan_order_in_final_sql : next_plan_order_in_tasks_sql;
  return number(conn, statement, {root_key.view()});
}

sql::Result<std::int64_t> latest_task_plan_generation(sql::Connection& conn, const RootKey& root_key) {
  return number(conn, latest_task_plan_generation_sql, {root_key.view()});
}

sql::Result<std::int64_t> pending_collision_plan_generation(sql::Connection& conn, const RootKey& root_key,
                                                            std::string_view collision_scan_id) {
  return number(conn, pending_collision_plan_generation_sql, {root_key.view(), collision_scan_id});
}

sql::Result<std::optional<std::uint64_t>> active_generation_for_binding(sql::Connection& conn,
                                                                        const RootKey& root_key,
                                                                        const AuthorityBinding& binding) {
  return sql::optional_row(conn.query_u64(active_generation_for_binding_sql,
                                          {root_key.view(), binding.account_binding, binding.environment_binding,
                                           binding.root_directory_identity, binding.root_tag,
                                           binding.provider_version}));
}

sql::Result<std::int64_t> local_change_sequence_of(sql::Connection& conn, const RootKey& root_key,
                                                   const LocalObjectId& local_object_id) {
  return number(conn, local_change_sequence_of_sql, {root_key.view(), local_object_id.bytes()});
}

sql::Result<std::int64_t> next_platform_identity_generation(sql::Connection& conn, const RootKey& root_key,
                                                            const PlatformKey& platform_key) {
  return number(conn, next_platform_identity_generation_sql, {root_key.view(), platform_key.bytes()});
}

sql::Result<std::int64_t> proposal_object_change_sequence(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view proposal_id) {
  return number(conn, proposal_object_change_sequence_sql, {root_key.view(), proposal_id});
}

sql::Result<std::int64_t> journal_event_count_for_object(sql::Connection& conn, const RootKey& root_key,
                                                         const LocalObjectId& local_object_id) {
  return number(conn, journal_event_count_for_object_sql, {root_key.view(), local_object_id.bytes()});
}

sql::Result<std::int64_t> min_listed_event_sequence(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view event_ids_json) {
  return number(conn, min_listed_event_sequence_sql, {root_key.view(), event_ids_json});
}

sql::Result<std::int64_t> max_listed_event_sequence(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view event_ids_json) {
  return number(conn, max_listed_event_sequence_sql, {root_key.view(), event_ids_json});
}

sql::Result<std::int64_t> unplanned_pending_event_count(sql::Connection& conn, const RootKey& root_key,
                                                        const LocalObjectId& first_object,
                                                        const LocalObjectId& second_object) {
  return number(conn, unplanned_pending_event_count_sql,
                {root_key.view(), first_object.bytes(), second_object.bytes()});
}

sql::Result<std::int64_t> planned_listed_event_count(sql::Connection& conn, const RootKey& root_key,
                                                     std::string_view event_ids_json,
                                                     const LocalObjectId& local_object_id,
                                                     std::string_view operation_id) {
  return number(conn, planned_listed_event_count_sql,
                {event_ids_json, root_key.view(), local_object_id.bytes(), operation_id});
}

sql::Result<std::int64_t> superseding_plan_count(sql::Connection& conn, const RootKey& root_key,
                                                 std::string_view superseded_operation_id) {
  return number(conn, superseding_plan_count_sql, {root_key.view(), superseded_operation_id});
}

sql::Result<std::int64_t> latest_attempt_number(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id) {
  return number(conn, latest_attempt_number_sql, {root_key.view(), operation_id});
}

sql::Result<std::optional<std::int64_t>> echo_authority_generation_of_operation(sql::Connection& conn,
                                                                                const RootKey& root_key,
                                                                                std::string_view operation_id) {
  return number_or_nothing(conn, echo_authority_generation_of_operation_sql, {root_key.view(), operation_id});
}

sql::Result<std::int64_t> started_registration_candidate_ordinal(sql::Connection& conn, const RootKey& root_key,
                                                                 std::int64_t authority_generation,
                                                                 std::int64_t work_revision) {
  return number(conn, started_registration_candidate_ordinal_sql,
                {root_key.view(), authority_generation, work_revision});
}

sql::Result<std::optional<std::int64_t>> started_dehydrate_checkpoint_attempt(sql::Connection& conn,
                                                                              const RootKey& root_key,
                                                                              const DehydrateCheckpointKey& key) {
  return number_or_nothing(conn, started_dehydrate_checkpoint_attempt_sql,
                           {root_key.view(), key.operation_id, key.idempotency_key, key.item_id, key.revision,
                            key.link_token.bytes(), key.identity_generation, key.expected_prior_presence});
}

sql::Result<std::optional<std::int64_t>> echoed_rename_revision(sql::Connection& conn, const RootKey& root_key,
                                                                const EchoedRenameKey& key) {
  return number_or_nothing(conn, echoed_rename_revision_sql,
                           {root_key.view(), key.operation_id, key.local_object_id.bytes(), key.sequence,
                            key.authority_generation, key.expected_item_id});
}

sql::Result<std::optional<std::int64_t>> native_effect_precondition_code(sql::Connection& conn,
                                                                         std::string_view statement,
                                                                         sql::Params params) {
  return number_or_nothing(conn, statement, params);
}

}  // namespace velmora::core
