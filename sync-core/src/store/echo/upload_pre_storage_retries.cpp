#include "store/echo/upload_pre_storage_retries.h"

#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/upload_lineage.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_object_sql = echo_read_sql::load_echo_object_id;

// Six rows so that a sixth attempt shows the history is too long.
constexpr std::string_view attempts_sql =
    "SELECT attempt_number, state, failure_category, retry_count, lease_generation, started_unix_ms,"
    " finished_unix_ms, checkpoint_revision, not_before_unix_ms FROM operation_attempts"
    " WHERE root_key=?1 AND operation_id=?2 AND attempt_number>0 ORDER BY attempt_number LIMIT 6";

constexpr std::string_view untouched_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations e WHERE e.root_key=?1 AND e.operation_id=?2"
    " AND e.response_state='pending' AND e.echo_state='pending' AND e.scan_state='pending'"
    " AND e.authoritative_echo_revision IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts r WHERE r.root_key=e.root_key AND r.operation_id=e.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints t WHERE t.root_key=e.root_key"
    "  AND t.operation_id=e.operation_id))";

constexpr std::int64_t max_retries = 3;

bool pre_storage_failure(const std::optional<std::string>& category) {
  return category == "preparation_transport_before_storage" || category == "source_invalidated_before_storage";
}

bool running_without_failure(const UploadAttemptRecord& a, std::int64_t retries) {
  return a.state == "running" && !a.failure_category && !a.finished_unix_ms && a.retry_count == retries;
}

bool last_attempt_ends(const UploadAttemptRecord& a, PreStorageTail tail, std::int64_t retries, std::size_t count) {
  switch (tail) {
    case PreStorageTail::running:
      return running_without_failure(a, retries);
    case PreStorageTail::waiting_retry:
      return a.state == "waiting_retry" && pre_storage_failure(a.failure_category) && !a.finished_unix_ms &&
             a.retry_count == retries + 1 && a.retry_count <= max_retries;
    case PreStorageTail::superseded:
      return a.state == "cancelled" && a.failure_category == "source_superseded_before_storage" &&
             a.finished_unix_ms && a.retry_count <= max_retries &&
             (a.retry_count == retries || a.retry_count == retries + 1);
    case PreStorageTail::running_with_progress:
      return count >= 2 && running_without_failure(a, retries);
  }
  return false;
}

sql::Result<UploadAttemptRecord> read_attempt(const sql::Row& row) {
  UploadAttemptRecord a;
  return sql::RowColumns(row)(a.attempt_number)(a.state)(a.failure_category)(a.retry_count)(a.lease_generation)(
             a.started_unix_ms)(a.finished_unix_ms)(a.checkpoint_revision)(a.not_before_unix_ms)
      .finish(std::move(a));
}

StoreError retries_load_failure(const sql::DatabaseError& e) { return store_db_failure(StoreOperation::load, e); }

// The upload is the one planned from its object's observation, or a
// namespace follow-up upload.
std::expected<bool, StoreError> in_upload_lineage(sql::Connection& conn, std::string_view root_key,
                                                  std::string_view operation_id, const sql::Bytes& object) {
  auto id = LocalObjectId::from_bytes(object);
  if (id) {
    auto found = find_content_observation_upload(conn, root_key, *id, operation_id, {true, true});
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found && **found == operation_id) return true;
  }
  return check_namespace_content_followup_upload(conn, root_key, operation_id);
}

}  // namespace

bool attempts_follow_pre_storage_pattern(std::span<const UploadAttemptRecord> attempts, PreStorageTail tail) {
  if (attempts.empty() || attempts.size() > 5) return false;
  std::int64_t retries = 0;
  std::optional<std::int64_t> previous_lease;
  for (std::size_t k = 0; k < attempts.size(); ++k) {
    const UploadAttemptRecord& a = attempts[k];
    const bool last = k + 1 == attempts.size();
    if (a.attempt_number != static_cast<std::int64_t>(k + 1)) return false;
    if (!a.lease_generation || *a.lease_generation == 0) return false;
    if (previous_lease && *a.lease_generation <= *previous_lease) return false;
    previous_lease = a.lease_generation;
    if (!a.started_unix_ms) return false;
    const bool progress_allowed = last && tail == PreStorageTail::running_with_progress;
    if (a.checkpoint_revision != 0 && !progress_allowed) return false;
    const bool waiting = a.state == "waiting_retry";
    if (waiting ? !(a.not_before_unix_ms && *a.not_before_unix_ms >= 0) : a.not_before_unix_ms.has_value())
      return false;
    if (last) return last_attempt_ends(a, tail, retries, attempts.size());
    // Superseded once before it first stored anything.
    if (k == 0 && a.state == "cancelled" && a.failure_category == "local_mutation_superseded" &&
        a.finished_unix_ms && a.retry_count == 0)
      continue;
    ++retries;
    if (retries > max_retries) return false;
    if (!waiting || !pre_storage_failure(a.failure_category) || a.finished_unix_ms || a.retry_count != retries)
      return false;
  }
  return false;
}

std::expected<bool, StoreError> classify_upload_pre_storage_retries(sql::Connection& conn, std::string_view root_key,
                                                                    std::string_view operation_id,
                                                                    PreStorageTail tail) {
  auto object = sql::optional_row(conn.query_single_row(echo_object_sql, {root_key, operation_id},
                                                        [](const sql::Row& row) { return row.opt_blob(0); }));
  if (!object) return std::unexpected(retries_load_failure(object.error()));
  if (!*object || !**object) return false;

  auto lineage = in_upload_lineage(conn, root_key, operation_id, ***object);
  if (!lineage || !*lineage) return lineage;

  auto attempts = conn.query_rows(attempts_sql, {root_key, operation_id}, read_attempt);
  if (!attempts) return std::unexpected(retries_load_failure(attempts.error()));
  if (!attempts_follow_pre_storage_pattern(*attempts, tail)) return false;

  auto untouched = conn.query_i64(untouched_echo_sql, {root_key, operation_id});
  if (!untouched) return std::unexpected(retries_load_failure(untouched.error()));
  // Progress of the running transfer may already have been answered.
  return tail == PreStorageTail::running_with_progress || *untouched != 0;
}

}  // namespace velmora::core
