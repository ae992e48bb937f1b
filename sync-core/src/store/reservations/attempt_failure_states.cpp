#include "store/reservations/attempt_failure_states.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "store/echo/upload_pre_storage_retries.h"
#include "store/db/sql.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// A hydration asks for at most this many ranges in one callback.
constexpr std::size_t callback_hydration_max_ranges = 2;

// The conditions below are built so that each allowance is 0 or 1, never
// NULL: a NULL allowance under NOT would let a broken row through.

// A resident-content refresh task. A payload that is not JSON is no refresh.
constexpr std::string_view refresh_task =
    "(task.intent IS 'refresh_resident_content' AND task.executor_family IS 'transfer'"
    " AND CASE WHEN json_valid(task.payload)"
    " THEN json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect') END IS 'RefreshResident')";

// The attempt's refresh checkpoint is still open at a phase the refresh
// resumes from.
constexpr std::string_view live_refresh_checkpoint =
    "EXISTS(SELECT 1 FROM remote_apply_checkpoints AS refresh"
    " WHERE refresh.root_key=operation_attempts.root_key AND refresh.operation_id=operation_attempts.operation_id"
    " AND refresh.attempt_number=operation_attempts.attempt_number AND refresh.effect='refresh_resident'"
    " AND refresh.terminal_disposition IS NULL AND refresh.phase IN"
    " ('running_lease','cache_committed','handle_inspected','effect_started','platform_acknowledged'))";

constexpr std::string_view refresh_checkpoint_before_inspection =
    "EXISTS(SELECT 1 FROM remote_apply_checkpoints AS refresh"
    " WHERE refresh.root_key=operation_attempts.root_key AND refresh.operation_id=operation_attempts.operation_id"
    " AND refresh.attempt_number=operation_attempts.attempt_number AND refresh.effect='refresh_resident'"
    " AND refresh.terminal_disposition IS NULL AND refresh.phase IN ('running_lease','cache_committed'))";

constexpr std::string_view latest_attempt =
    "operation_attempts.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=operation_attempts.root_key AND latest.operation_id=operation_attempts.operation_id)";

constexpr std::string_view single_affected_identity =
    "CASE WHEN json_valid(task.affected_identities) THEN json_type(task.affected_identities)='array'"
    " AND json_array_length(task.affected_identities)=1 END IS 1";

// The first attempt of a refresh refused before it got a lease because
// downloads were blocked.
std::string prelease_traffic_refusal_shape() {
  return std::string(
             "COALESCE((operation_attempts.attempt_number=0"
             " AND operation_attempts.state IN ('blocked','runnable','cancelled')"
             " AND operation_attempts.failure_category IS 'download_traffic_blocked'"
             " AND operation_attempts.lease_generation IS NULL AND operation_attempts.started_unix_ms IS NULL"
             " AND operation_attempts.finished_unix_ms IS NULL AND operation_attempts.not_before_unix_ms IS NULL"
             " AND operation_attempts.retry_count=0 AND operation_attempts.checkpoint_revision=0"
             " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS refused"
             " WHERE refused.root_key=operation_attempts.root_key AND refused.operation_id=operation_attempts.operation_id"
             " AND refused.attempt_number=operation_attempts.attempt_number) AND ") +
         std::string(refresh_task) + " AND " + std::string(single_affected_identity) +
         " AND task.expected_revision IS NOT NULL),0)";
}

// The four shapes a download-blocked attempt after the first may have: a
// callback hydration that gave up with its ranges stored, and a refresh
// waiting for its next try, waiting without one, or running again.
std::string traffic_blocked_lease_shapes() {
  const std::string refresh(refresh_task);
  const std::string live(live_refresh_checkpoint);
  return "(operation_attempts.state='terminal_failed' AND task.intent IS 'hydrate_range'"
         " AND task.executor_family IS 'transfer' AND task.priority IS 'p1_interactive'"
         " AND operation_attempts.started_unix_ms IS NOT NULL AND operation_attempts.finished_unix_ms IS NOT NULL"
         " AND " + traffic_callback_checkpoint_shape("operation_attempts", "task", callback_hydration_max_ranges) +
         " AND CASE WHEN json_valid(task.payload) THEN json_extract(task.payload,'$.execution_binding')"
         "='process_local_callback' AND json_type(task.payload,'$.payload.TransferProgress.Hydration')='object' END IS 1"
         " AND " + std::string(single_affected_identity) +
         " AND CASE WHEN json_valid(task.affected_identities) THEN json_type(task.affected_identities,'$[0]')='text'"
         " AND json_extract(task.affected_identities,'$[0]')<>'' END IS 1)"
         " OR (operation_attempts.state='waiting_retry' AND " + refresh +
         " AND operation_attempts.retry_count IN (0,1,2) AND operation_attempts.not_before_unix_ms>=0"
         " AND operation_attempts.finished_unix_ms IS NULL AND " + std::string(refresh_checkpoint_before_inspection) +
         ")"
         " OR (operation_attempts.state='waiting_retry' AND " + refresh +
         " AND operation_attempts.retry_count>=1 AND operation_attempts.not_before_unix_ms IS NULL"
         " AND operation_attempts.finished_unix_ms IS NULL AND " + live + ")"
         " OR (operation_attempts.state='running' AND " + refresh +
         " AND operation_attempts.retry_count>=0 AND operation_attempts.started_unix_ms IS NOT NULL"
         " AND operation_attempts.finished_unix_ms IS NULL AND operation_attempts.not_before_unix_ms IS NULL AND " +
         live + ")";
}

// An upload of an existing linked file (not the create of an unlinked one).
constexpr std::string_view plain_upload_task =
    "COALESCE((task.intent='upload_content' AND task.executor_family='transfer'"
    " AND CASE WHEN json_valid(task.payload)"
    " THEN COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0 END),0)";

// One condition per way an attempt can be broken.
std::string attempt_check_sql() {
  const std::string refresh(refresh_task);
  const std::string live(live_refresh_checkpoint);
  const std::string prelease = prelease_traffic_refusal_shape();
  return
      "SELECT EXISTS(SELECT 1 FROM operation_attempts LEFT JOIN operation_tasks AS task"
      " ON task.root_key=operation_attempts.root_key AND task.operation_id=operation_attempts.operation_id WHERE"
      // A category on a state that takes none, but for a download-blocked
      // refresh that runs again or a refresh refused before its lease.
      " (operation_attempts.state IN ('pending','runnable','running','succeeded')"
      " AND operation_attempts.failure_category IS NOT NULL"
      " AND NOT COALESCE((operation_attempts.state='running'"
      " AND operation_attempts.failure_category='download_traffic_blocked'"
      " AND operation_attempts.lease_generation>0 AND operation_attempts.started_unix_ms IS NOT NULL"
      " AND operation_attempts.finished_unix_ms IS NULL AND operation_attempts.retry_count>=0"
      " AND " + refresh + " AND " + live + "),0)"
      " AND NOT (operation_attempts.state='runnable' AND " + prelease + "))"
      // What a retry may wait on.
      " OR (operation_attempts.state='waiting_retry' AND (operation_attempts.failure_category IS NULL"
      " OR operation_attempts.failure_category NOT IN ('interrupted','download_traffic_blocked','offline','retryable',"
      "'source_invalidated_before_storage','preparation_transport_before_storage','source_changed',"
      "'cleanup_retained_uncertain','precondition_failed','recovery_area_unavailable','destination_collision',"
      "'access_or_space_unavailable','verification_failed','scope_policy_not_fenced','stale_action',"
      "'platform_unavailable','platform_operation_failed','cancelled','source_read_failed',"
      "'destination_write_failed','destination_flush_failed')))"
      // What may block an attempt.
      " OR (operation_attempts.state='blocked' AND (operation_attempts.failure_category IS NULL"
      " OR operation_attempts.failure_category NOT IN ('reconcile_mutation','dependency','local_collision',"
      "'namespace_changes_required','namespace_restoration_required','quota','permission','persistently_open',"
      "'download_traffic_blocked')))"
      // What may end one for good.
      " OR (operation_attempts.state='terminal_failed' AND (operation_attempts.failure_category IS NULL"
      " OR operation_attempts.failure_category NOT IN ('execution_failed','download_traffic_blocked')))"
      // A download block after the first attempt: only the shapes that write it.
      " OR (operation_attempts.failure_category IS 'download_traffic_blocked' AND operation_attempts.attempt_number>0"
      " AND NOT COALESCE((" + std::string(latest_attempt) + " AND operation_attempts.lease_generation>0 AND (" +
      traffic_blocked_lease_shapes() + ")),0))"
      // Why an attempt may be cancelled; a cancel without category is allowed.
      " OR (operation_attempts.state='cancelled' AND operation_attempts.failure_category IS NOT NULL"
      " AND operation_attempts.failure_category NOT IN ('callback_lost','capability_disabled',"
      "'remote_metadata_invalidated','remote_session_reset','local_mutation_superseded',"
      "'source_superseded_before_storage','directory_delete_cancelled','source_changed','download_traffic_blocked'))"
      // A download block on the first attempt: only the refusal before a lease.
      " OR (operation_attempts.failure_category IS 'download_traffic_blocked' AND operation_attempts.attempt_number=0"
      " AND NOT " + prelease + ")"
      // An offline wait counts a retry and has no fixed time.
      " OR (operation_attempts.state='waiting_retry' AND operation_attempts.failure_category IS 'offline'"
      " AND (operation_attempts.not_before_unix_ms IS NOT NULL OR operation_attempts.retry_count<=0))"
      // A timed retry has its time and counts.
      " OR (operation_attempts.state='waiting_retry' AND operation_attempts.failure_category IN"
      " ('retryable','source_invalidated_before_storage','preparation_transport_before_storage')"
      " AND (operation_attempts.not_before_unix_ms IS NULL OR operation_attempts.not_before_unix_ms<0"
      " OR operation_attempts.retry_count<=0))"
      // A failure before storage is only ever a waiting retry of a plain upload.
      " OR (operation_attempts.failure_category IN"
      " ('source_invalidated_before_storage','preparation_transport_before_storage')"
      " AND (operation_attempts.state<>'waiting_retry' OR operation_attempts.retry_count>3"
      " OR operation_attempts.checkpoint_revision<>0 OR COALESCE(operation_attempts.lease_generation,0)<=0"
      " OR operation_attempts.started_unix_ms IS NULL OR operation_attempts.finished_unix_ms IS NOT NULL"
      " OR NOT " + std::string(plain_upload_task) + "))"
      // These blocks wait for the user, not for a time.
      " OR (operation_attempts.state='blocked' AND operation_attempts.failure_category IN"
      " ('quota','permission','persistently_open') AND operation_attempts.not_before_unix_ms IS NOT NULL))";
}

constexpr std::string_view superseded_before_storage_sql =
    "SELECT root_key,operation_id FROM operation_attempts"
    " WHERE failure_category='source_superseded_before_storage'";

StoreError inconsistent() {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema);
}

}  // namespace

std::string traffic_callback_checkpoint_shape(std::string_view attempt_table, std::string_view task_alias,
                                              std::size_t max_ranges) {
  const std::string a(attempt_table);
  const std::string t(task_alias);
  const std::string ranges = "'$.payload.TransferProgress.Hydration.requested_ranges'";
  const std::string range_count = "CASE WHEN json_valid(" + t + ".payload) THEN json_array_length(" + t +
                                  ".payload," + ranges + ") END";
  const std::string of_operation =
      " FROM transfer_checkpoints AS stored WHERE stored.root_key=" + a + ".root_key AND stored.operation_id=" + a +
      ".operation_id";
  // The requested range with the checkpoint's ordinal; an ordinal outside the
  // list is checked before any path is built from it.
  const std::string requested = "'$.payload.TransferProgress.Hydration.requested_ranges['||stored.segment_ordinal||']";
  const std::string matches =
      "CASE WHEN stored.checkpoint_kind='range' AND stored.committed=1 AND stored.segment_ordinal>=0"
      " AND stored.segment_ordinal<COALESCE(" + range_count + ",0)"
      " THEN COALESCE(stored.range_start=json_extract(" + t + ".payload," + requested + ".start')"
      " AND stored.range_end_exclusive=json_extract(" + t + ".payload," + requested + ".end_exclusive')"
      " AND stored.logical_bytes=stored.range_end_exclusive-stored.range_start"
      " AND stored.content_revision=" + t + ".expected_revision"
      " AND trim(stored.content_fingerprint)<>'' AND length(CAST(stored.content_fingerprint AS BLOB))<=1024,0)"
      " ELSE 0 END";
  return "COALESCE((" + a + ".checkpoint_revision=0"
         " AND CASE WHEN json_valid(" + t + ".payload) THEN json_type(" + t + ".payload," + ranges + ")='array' END IS 1"
         " AND " + range_count + " BETWEEN 1 AND " + std::to_string(max_ranges) +
         " AND (SELECT COUNT(*)" + of_operation + ")<=" + range_count +
         " AND (SELECT COUNT(DISTINCT stored.content_fingerprint)" + of_operation + ")<=1"
         " AND NOT EXISTS(SELECT 1" + of_operation + " AND NOT (" + matches + "))),0)";
}

std::expected<void, StoreError> check_attempt_failure_states(sql::Connection& conn) {
  auto inconsistent_found = conn.query_i64(attempt_check_sql(), {}, sql::Caching::uncached);
  if (!inconsistent_found)
    return std::unexpected(store_error_at(StoreOperation::migration, inconsistent_found.error()));
  if (*inconsistent_found != 0) return std::unexpected(inconsistent());

  struct Upload {
    std::string root_key;
    std::string operation_id;
  };
  auto uploads = conn.query_rows(
      superseded_before_storage_sql, {},
      [](const sql::Row& r) {
        Upload u;
        sql::RowColumns columns(r);
        columns(u.root_key)(u.operation_id);
        return columns.finish(std::move(u));
      },
      sql::Caching::uncached);
  if (!uploads) return std::unexpected(store_error_at(StoreOperation::migration, uploads.error()));
  // Such a cancel is sound only at the end of a history that failed before
  // any byte was stored.
  for (const Upload& u : *uploads) {
    auto proven = classify_upload_pre_storage_retries(conn, u.root_key, u.operation_id, PreStorageTail::superseded);
    if (!proven || !*proven) return std::unexpected(inconsistent());
  }
  return {};
}

}  // namespace velmora::core
