#include "store/operation_tasks/task_attempt_lookups.h"

#include <string>

#include "store/local_conflict_retirement/refresh_task_predicate.h"
#include "store/local_conflict_retirement/traffic_task_conditions.h"
#include "store/observed_delete_store/delete_member_rows.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view task_is_resolve_local_conflict_sql =
    "SELECT intent='resolve_local_conflict' FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view task_is_upload_content_sql =
    "SELECT intent='upload_content' FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view task_is_observation_or_conflict_resolution_sql =
    "SELECT intent IN ('reconcile_local_observation','resolve_local_conflict') FROM operation_tasks "
    "WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view task_is_namespace_mutation_sql =
    "SELECT executor_family='mutation' AND intent IN ('create_remote_folder','rename_remote_item',"
    "'move_remote_item','delete_remote_item') FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view upload_is_unlinked_file_create_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content' "
    "AND json_extract(payload,'$.payload.UploadContent.unlinked_file_create')=1)";
constexpr std::string_view upload_has_namespace_content_followup_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 "
    "AND json_type(payload,'$.payload.UploadContent.namespace_content_followup') IS 'object')";
constexpr std::string_view upload_has_newer_save_predecessor_sql =
    "SELECT COALESCE(json_type(payload,'$.payload.UploadContent.newer_save_predecessor')='text',0) "
    "FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view plan_has_content_followup_sql =
    "SELECT COALESCE(json_extract(payload,'$.payload.LocalMutationPlanV1.content_followup'),0)=1 "
    "FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view echo_handoff_task_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent=?3 "
    "AND executor_family='mutation' AND idempotency_key=?2 "
    "AND json_extract(payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=?4)";

constexpr std::string_view only_untouched_first_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=0 AND attempt.state IN ('pending','runnable') "
    "AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL "
    "AND attempt.retry_count=0 AND attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=attempt.root_key "
    "AND later.operation_id=attempt.operation_id AND later.attempt_number<>0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=attempt.root_key "
    "AND receipt.operation_id=attempt.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=attempt.root_key "
    "AND checkpoint.operation_id=attempt.operation_id))";
constexpr std::string_view superseded_before_start_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 AND attempt.operation_id=?2 "
    "AND attempt.attempt_number=0 AND attempt.state='cancelled' "
    "AND attempt.failure_category='local_mutation_superseded' "
    "AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL "
    "AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=attempt.root_key "
    "AND later.operation_id=attempt.operation_id AND later.attempt_number>0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=attempt.root_key "
    "AND receipt.operation_id=attempt.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=attempt.root_key "
    "AND echo.operation_id=attempt.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=attempt.root_key "
    "AND checkpoint.operation_id=attempt.operation_id))";
constexpr std::string_view untouched_folder_delete_plan_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt "
    "ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "WHERE task.root_key=?1 AND task.operation_id=?2 "
    "AND json_extract(task.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete' "
    "AND json_extract(task.payload,'$.payload.LocalMutationPlanV1.object_kind')='folder' "
    "AND json_extract(task.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=?3 "
    "AND json_extract(task.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?4 "
    "AND attempt.attempt_number=0 AND attempt.state IN ('pending','runnable') "
    "AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL "
    "AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0)";
constexpr std::string_view untouched_content_update_plan_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS source JOIN operation_attempts AS attempt "
    "ON attempt.root_key=source.root_key AND attempt.operation_id=source.operation_id "
    "JOIN root_authority_state AS active ON active.root_key=source.root_key "
    "WHERE source.root_key=?1 AND source.operation_id=?2 AND source.intent='reconcile_local_observation' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=active.active_authority_generation "
    "AND attempt.attempt_number=0 "
    "AND ((attempt.state IN ('pending','runnable') AND attempt.finished_unix_ms IS NULL) "
    "OR (?3 AND attempt.state='succeeded' AND attempt.finished_unix_ms=0)) "
    "AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL "
    "AND attempt.retry_count=0 AND attempt.checkpoint_revision=0)";

constexpr std::string_view latest_attempt_succeeded_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=operation_attempts.root_key AND latest.operation_id=operation_attempts.operation_id) "
    "AND state='succeeded')";
constexpr std::string_view latest_attempt_succeeded_under_lease_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='succeeded' "
    "AND failure_category IS NULL AND attempt_number>0 AND lease_generation>0 "
    "AND attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts a WHERE a.root_key=?1 "
    "AND a.operation_id=?2))";
constexpr std::string_view latest_attempt_needs_namespace_changes_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(current.attempt_number) FROM operation_attempts AS current "
    "WHERE current.root_key=?1 AND current.operation_id=?2) "
    "AND state='blocked' AND failure_category='namespace_changes_required')";
constexpr std::string_view latest_attempt_blocked_for_reconcile_mutation_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) "
    "FROM operation_attempts AS latest WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation')";
constexpr std::string_view attempt_blocked_for_reconcile_mutation_under_lease_sql =
    "SELECT state='blocked' AND failure_category='reconcile_mutation' AND lease_generation=?4 "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";
constexpr std::string_view attempt_failed_before_storage_sql =
    "SELECT failure_category IN ('source_invalidated_before_storage','preparation_transport_before_storage') "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";
constexpr std::string_view upload_retry_without_progress_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts prior JOIN operation_tasks upload USING(root_key,operation_id) "
    "WHERE prior.root_key=?1 AND prior.operation_id=?2 AND prior.attempt_number=?3 "
    "AND prior.checkpoint_revision=0 AND prior.retry_count BETWEEN 1 AND 3 AND upload.intent='upload_content' "
    "AND COALESCE(json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0)";
constexpr std::string_view reconcile_blocked_upload_after_transfer_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts attempt "
    "JOIN mutation_echo_expectations echo USING(root_key,operation_id) "
    "JOIN root_authority_state authority USING(root_key) "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=?3 "
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation' "
    "AND attempt.lease_generation=?4 AND attempt.started_unix_ms IS NOT NULL "
    "AND attempt.finished_unix_ms IS NULL AND attempt.not_before_unix_ms IS NULL "
    "AND attempt.checkpoint_revision=1 "
    "AND echo.expected_mutation_kind='file_update' AND echo.response_state='pending' AND echo.echo_state='pending' "
    "AND echo.authority_generation=authority.active_authority_generation) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='running') "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2)";
constexpr std::string_view reconcile_blocked_upload_before_transfer_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts attempt "
    "JOIN mutation_echo_expectations echo USING(root_key,operation_id) "
    "JOIN root_authority_state authority USING(root_key) "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=?3 "
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation' "
    "AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL "
    "AND attempt.not_before_unix_ms IS NULL AND attempt.checkpoint_revision=0 "
    "AND echo.expected_mutation_kind='file_update' AND echo.echo_state='pending' "
    "AND echo.authority_generation=authority.active_authority_generation) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='running') "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2)";

constexpr std::string_view upload_fits_stable_snapshot_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks task JOIN stable_content_snapshots snapshot "
    "ON snapshot.root_key=task.root_key AND snapshot.local_object_id=?3 AND snapshot.sequence=?4 "
    "WHERE task.root_key=?1 AND task.operation_id=?2 AND task.intent='upload_content' "
    "AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0 "
    "AND json_type(task.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL "
    "AND ((json_type(task.payload,'$.payload.UploadContent.upload_mode_policy') IS NULL "
    "AND snapshot.size<32*1024*1024) "
    "OR (json_extract(task.payload,'$.payload.UploadContent.upload_mode_policy')='above_500_mib' "
    "AND snapshot.size<500*1024*1024+1)) "
    "AND snapshot.snapshot_state='stable' AND snapshot.size=?5 AND lower(hex(snapshot.checksum))=lower(?6))";

// The requested ranges a callback hydration's progress is checked against.
constexpr std::size_t hydration_range_limit = 2;

std::string running_callback_hydration_sql() {
  return "SELECT EXISTS(SELECT 1 FROM operation_tasks task "
         "JOIN operation_attempts attempt USING(root_key,operation_id) "
         "JOIN root_authority_state authority ON authority.root_key=task.root_key "
         "WHERE task.root_key=?1 AND task.operation_id=?2 AND attempt.lease_generation=?3 "
         "AND attempt.state='running' AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL "
         "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest "
         "WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id) "
         "AND task.intent='hydrate_range' AND task.executor_family='transfer' AND task.priority='p1_interactive' "
         "AND task.expected_revision=?4 AND task.generation=?5 "
         "AND json_extract(task.payload,'$.execution_binding')='process_local_callback' "
         "AND json_array_length(task.affected_identities)=1 AND json_extract(task.affected_identities,'$[0]')=?6 "
         "AND (?8=0 OR (attempt.attempt_number>0 AND attempt.retry_count=0 AND attempt.not_before_unix_ms IS NULL "
         "AND (" + hydration_progress_condition_sql("task", "attempt", hydration_range_limit) + ") "
         "AND json_type(task.payload,'$.payload.TransferProgress.Hydration')='object')) "
         "AND authority.active_authority_generation=?7)";
}

constexpr std::string_view traffic_blocked_refresh_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts attempt JOIN operation_tasks task USING(root_key,operation_id) "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND attempt.attempt_number=0 AND attempt.state IN ('blocked','runnable','cancelled') "
    "AND attempt.failure_category='download_traffic_blocked' AND attempt.lease_generation IS NULL "
    "AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL "
    "AND attempt.not_before_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints checkpoint WHERE checkpoint.root_key=attempt.root_key "
    "AND checkpoint.operation_id=attempt.operation_id AND checkpoint.attempt_number=attempt.attempt_number) "
    "AND task.intent='refresh_resident_content' AND task.executor_family='transfer' "
    "AND json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect')='RefreshResident' "
    "AND json_array_length(task.affected_identities)=1 AND task.expected_revision IS NOT NULL)";

// Resident tasks held up by download traffic that the traffic projection
// still counts, on the whole root or, with `one_item`, on the item ?2 alone
// (through the per-item index).
std::string traffic_blocked_resident_task_sql(bool one_item) {
  const std::string item_tasks = one_item ? "INDEXED BY subtree_operation_item_idx " : "";
  const std::string of_item = one_item ? "AND task.affected_identities=json_array(?2) " : "";
  return "SELECT EXISTS(SELECT 1 FROM (SELECT task.*,attempt.state,attempt.failure_category,attempt.attempt_number,"
         "attempt.lease_generation,attempt.started_unix_ms,attempt.finished_unix_ms,attempt.retry_count,"
         "attempt.checkpoint_revision,attempt.not_before_unix_ms "
         "FROM operation_tasks task " + item_tasks +
         "JOIN operation_attempts attempt USING(root_key,operation_id) "
         "WHERE task.root_key=?1 " + of_item +
         "AND task.intent IN ('hydrate_range','refresh_resident_content') "
         "AND attempt.failure_category='download_traffic_blocked' "
         "AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts a "
         "WHERE a.root_key=task.root_key AND a.operation_id=task.operation_id)"
         ") traffic WHERE " + resident_task_predicate("traffic") + ") "
         "OR EXISTS(SELECT 1 FROM operation_tasks task WHERE task.root_key=?1 " + of_item +
         "AND task.intent='refresh_resident_content' "
         "AND json_array_length(task.affected_identities)=1 AND " + refresh_resident_task_predicate_sql("task") + ")";
}

// The parent proof of a sealed folder delete: echoed past its revision, and
// the parent's terminal absence recorded by the delete's own scans.
constexpr auto hydration_covered_by_sealed_folder_delete_text =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks task WHERE task.root_key=?1 AND task.operation_id=?2 "
    "AND task.intent='hydrate_range' AND EXISTS(SELECT 1 FROM directory_delete_members member " +
    sealed_delete_parent_joins +
    "WHERE member.root_key=task.root_key AND member.item_id=json_extract(task.affected_identities,'$[0]') "
    "AND json_extract(member.facts_json,'$.canonical.kind')='file' "
    "AND json_extract(member.facts_json,'$.canonical.revision')=task.expected_revision "
    "AND json_extract(member.facts_json,'$.canonical.hash')=(SELECT MIN(checkpoint.content_fingerprint) "
    "FROM transfer_checkpoints checkpoint WHERE checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id AND checkpoint.checkpoint_kind='range' "
    "AND checkpoint.committed=1) AND " +
    sealed_delete_parent_proof + "))";
constexpr std::string_view hydration_covered_by_sealed_folder_delete_sql =
    hydration_covered_by_sealed_folder_delete_text;

// The copy's conflict generation, saved copy, witness observation and
// local-only preservation task agree; the upload depends on the apply alone,
// holds only its cancelled sentinel attempt, and nothing refers to it yet.
constexpr std::string_view task_is_pristine_local_copy_upload_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_sources saved "
    "JOIN conflict_generations generation ON generation.root_key=saved.root_key "
    "AND generation.conflict_id=saved.conflict_id AND generation.generation=saved.generation "
    "JOIN operation_tasks preserve ON preserve.root_key=generation.root_key "
    "AND preserve.operation_id=generation.preservation_operation_id "
    "JOIN operation_attempts sentinel ON sentinel.root_key=generation.root_key "
    "AND sentinel.operation_id=generation.upload_operation_id "
    "JOIN local_objects original ON original.root_key=saved.root_key "
    "AND original.local_object_id=saved.local_object_id "
    "AND original.platform_key=saved.platform_key AND original.platform_identity_generation=saved.identity_generation "
    "AND original.creation_evidence=saved.creation_evidence AND original.kind='file' "
    "JOIN local_observation_journal witness ON witness.root_key=saved.root_key "
    "AND witness.local_object_id=saved.local_object_id "
    "AND witness.sequence=saved.sequence AND witness.observed_platform_key=saved.platform_key "
    "AND witness.observed_generation=saved.identity_generation "
    "AND witness.observed_creation_evidence=saved.creation_evidence "
    "AND witness.observed_modified_100ns=saved.modified_100ns AND witness.observed_size=saved.size "
    "AND witness.observed_journal_id=saved.journal_id AND witness.observed_usn=saved.usn "
    "AND witness.after_placement=saved.placement "
    "WHERE saved.root_key=task.root_key AND generation.upload_operation_id=task.operation_id "
    "AND task.intent='upload_content' AND task.executor_family='transfer' "
    "AND task.priority='p3_user_mutation' AND task.generation=generation.generation "
    "AND task.idempotency_key=task.operation_id AND task.affected_identities=preserve.affected_identities "
    "AND task.source_event_ids=preserve.source_event_ids AND task.preconditions=preserve.preconditions "
    "AND task.expected_revision=preserve.expected_revision "
    "AND json_extract(task.payload,'$.payload.TransferProgress')='UnknownTotal' "
    "AND json_array_length(json_extract(task.payload,'$.guards'))=0 "
    "AND COALESCE(json_extract(task.payload,'$.execution_binding'),'durable')='durable' "
    "AND preserve.intent='preserve_conflict' AND preserve.executor_family='platform' "
    "AND json_extract(preserve.payload,'$.payload.Conflict.mode')='local_only' "
    "AND json_extract(preserve.payload,'$.payload.Conflict.root_key')=saved.root_key "
    "AND json_extract(preserve.payload,'$.payload.Conflict.conflict_id')=saved.conflict_id "
    "AND json_extract(preserve.payload,'$.payload.Conflict.lifecycle_generation')=saved.generation "
    "AND json_extract(preserve.payload,'$.payload.Conflict.frozen_local_sequence')=saved.sequence "
    "AND generation.frozen_local_sequence=saved.sequence "
    "AND (SELECT COUNT(*) FROM operation_dependencies dependency WHERE dependency.root_key=task.root_key "
    "AND dependency.operation_id=task.operation_id)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies dependency WHERE dependency.root_key=task.root_key "
    "AND dependency.operation_id=task.operation_id "
    "AND dependency.depends_on_operation_id=generation.apply_operation_id) "
    "AND sentinel.attempt_number=0 AND sentinel.state='cancelled' AND sentinel.lease_generation IS NULL "
    "AND sentinel.started_unix_ms IS NULL AND sentinel.finished_unix_ms IS NULL "
    "AND sentinel.not_before_unix_ms IS NULL AND sentinel.failure_category IS NULL "
    "AND sentinel.retry_count=0 AND sentinel.checkpoint_revision=0 "
    "AND (SELECT COUNT(*) FROM operation_attempts attempt WHERE attempt.root_key=task.root_key "
    "AND attempt.operation_id=task.operation_id)=1 "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints checkpoint WHERE checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts receipt WHERE receipt.root_key=task.root_key "
    "AND receipt.operation_id=task.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations echo WHERE echo.root_key=task.root_key "
    "AND echo.operation_id=task.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM preservation_checkpoints checkpoint WHERE checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints checkpoint WHERE checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal journal WHERE journal.root_key=task.root_key "
    "AND journal.planned_operation_id=task.operation_id)) "
    "FROM operation_tasks task WHERE root_key=?1 AND operation_id=?2";

}  // namespace

std::expected<std::optional<bool>, StoreError> task_is_resolve_local_conflict(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const OperationId& operation_id) {
  return ask_keyed_store_predicate(store, task_is_resolve_local_conflict_sql, {root_key.view(), operation_id.view()});
}

std::expected<std::optional<bool>, StoreError> task_is_upload_content(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id) {
  return ask_keyed_store_predicate(store, task_is_upload_content_sql, {root_key.view(), operation_id.view()});
}

std::expected<std::optional<bool>, StoreError> task_is_observation_or_conflict_resolution(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  return ask_keyed_store_predicate(store, task_is_observation_or_conflict_resolution_sql,
                                   {root_key.view(), operation_id.view()});
}

std::expected<std::optional<bool>, StoreError> task_is_namespace_mutation(StateStore& store, const RootKey& root_key,
                                                                          const OperationId& operation_id) {
  return ask_keyed_store_predicate(store, task_is_namespace_mutation_sql, {root_key.view(), operation_id.view()});
}

std::expected<std::optional<bool>, StoreError> plan_has_content_followup(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id) {
  return ask_keyed_store_predicate(store, plan_has_content_followup_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> upload_is_unlinked_file_create(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id) {
  return ask_store_predicate(store, upload_is_unlinked_file_create_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> upload_has_namespace_content_followup(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id) {
  return ask_store_predicate(store, upload_has_namespace_content_followup_sql,
                             {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> upload_has_newer_save_predecessor(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  return ask_store_predicate(store, upload_has_newer_save_predecessor_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> echo_handoff_task_exists(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id, OperationIntent intent,
                                                         const OperationId& source_operation_id) {
  return ask_store_predicate(store, echo_handoff_task_exists_sql,
                             {root_key.view(), operation_id.view(), word(intent), source_operation_id.view()});
}

std::expected<bool, StoreError> only_untouched_first_attempt(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  return ask_store_predicate(store, only_untouched_first_attempt_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> superseded_before_start(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id) {
  return ask_store_predicate(store, superseded_before_start_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> untouched_folder_delete_plan_exists(StateStore& store, const RootKey& root_key,
                                                                    const OperationId& operation_id,
                                                                    std::string_view stable_item_id,
                                                                    std::int64_t source_authority_generation) {
  return ask_store_predicate(store, untouched_folder_delete_plan_exists_sql,
                             {root_key.view(), operation_id.view(), stable_item_id, source_authority_generation});
}

std::expected<bool, StoreError> untouched_content_update_plan_exists(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id,
                                                                     bool accept_succeeded_at_zero) {
  return ask_store_predicate(store, untouched_content_update_plan_exists_sql,
                             {root_key.view(), operation_id.view(), accept_succeeded_at_zero});
}

std::expected<bool, StoreError> latest_attempt_succeeded(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  return ask_store_predicate(store, latest_attempt_succeeded_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> latest_attempt_succeeded_under_lease(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id) {
  return ask_store_predicate(store, latest_attempt_succeeded_under_lease_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> latest_attempt_needs_namespace_changes(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id) {
  return ask_store_predicate(store, latest_attempt_needs_namespace_changes_sql,
                             {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> latest_attempt_blocked_for_reconcile_mutation(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const OperationId& operation_id) {
  return ask_store_predicate(store, latest_attempt_blocked_for_reconcile_mutation_sql,
                             {root_key.view(), operation_id.view()});
}

std::expected<std::optional<bool>, StoreError> attempt_blocked_for_reconcile_mutation_under_lease(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t attempt_number,
    std::int64_t lease_generation) {
  return ask_keyed_store_predicate(store, attempt_blocked_for_reconcile_mutation_under_lease_sql,
                                   {root_key.view(), operation_id.view(), attempt_number, lease_generation});
}

std::expected<bool, StoreError> attempt_failed_before_storage(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              std::int64_t attempt_number) {
  return ask_store_predicate(store, attempt_failed_before_storage_sql,
                             {root_key.view(), operation_id.view(), attempt_number});
}

std::expected<bool, StoreError> upload_retry_without_progress(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              std::int64_t attempt_number) {
  return ask_store_predicate(store, upload_retry_without_progress_sql,
                             {root_key.view(), operation_id.view(), attempt_number});
}

std::expected<bool, StoreError> reconcile_blocked_upload_after_transfer(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id,
                                                                        std::int64_t attempt_number,
                                                                        std::int64_t lease_generation) {
  return ask_store_predicate(store, reconcile_blocked_upload_after_transfer_sql,
                             {root_key.view(), operation_id.view(), attempt_number, lease_generation});
}

std::expected<bool, StoreError> reconcile_blocked_upload_before_transfer(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id,
                                                                         std::int64_t attempt_number) {
  return ask_store_predicate(store, reconcile_blocked_upload_before_transfer_sql,
                             {root_key.view(), operation_id.view(), attempt_number});
}

std::expected<bool, StoreError> upload_fits_stable_snapshot(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            const LocalObjectId& local_object_id,
                                                            std::int64_t sequence, std::int64_t size,
                                                            std::string_view checksum_hex) {
  return ask_store_predicate(
      store, upload_fits_stable_snapshot_sql,
      {root_key.view(), operation_id.view(), local_object_id.bytes(), sequence, size, checksum_hex});
}

std::expected<bool, StoreError> running_callback_hydration_matches(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   const CallbackHydrationFacts& facts) {
  static const std::string statement = running_callback_hydration_sql();
  return ask_store_predicate(store, statement,
                             {root_key.view(), operation_id.view(), facts.lease_generation, facts.expected_revision,
                              facts.task_generation, facts.item_id, facts.authority_generation,
                              facts.check_progress});
}

std::expected<bool, StoreError> traffic_blocked_refresh_untouched(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  return ask_store_predicate(store, traffic_blocked_refresh_untouched_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> resident_item_task_active(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id) {
  static const std::string statement = traffic_blocked_resident_task_sql(true);
  return ask_store_predicate(store, statement, {root_key.view(), item_id});
}

std::expected<bool, StoreError> traffic_blocked_resident_task_exists(StateStore& store, const RootKey& root_key) {
  static const std::string statement = traffic_blocked_resident_task_sql(false);
  return ask_store_predicate(store, statement, {root_key.view()});
}

std::expected<bool, StoreError> hydration_covered_by_sealed_folder_delete(StateStore& store, const RootKey& root_key,
                                                                          const OperationId& operation_id) {
  return ask_store_predicate(store, hydration_covered_by_sealed_folder_delete_sql,
                             {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> task_is_pristine_local_copy_upload(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id) {
  return ask_store_predicate(store, task_is_pristine_local_copy_upload_sql, {root_key.view(), operation_id.view()});
}

}  // namespace velmora::core
