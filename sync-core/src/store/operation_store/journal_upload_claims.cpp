#include "store/operation_store/journal_upload_claims.h"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/journal_upload_resume.h"
#include "store/operation_store/journal_upload_source.h"
#include "store/db/row_columns.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

// The latest attempt with every column the pipeline's decisions read.
constexpr std::string_view latest_sql =
    "SELECT attempt_number,state,lease_generation,failure_category,started_unix_ms,finished_unix_ms,"
    "not_before_unix_ms,checkpoint_revision FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1";

// The rest of what an upload parked for its echo must show: no other attempt
// runs, nothing answered it yet, and its "file_update" echo is still pending
// under the active authority (`?3`: the service's response is still pending
// too).
constexpr std::string_view parked_for_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN root_authority_state AS root "
    "ON root.root_key=echo.root_key AND root.active_authority_generation=echo.authority_generation "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.echo_state='pending' AND (NOT ?3 OR echo.response_state='pending')) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='running') "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2) "
    "AND (?3 OR NOT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2))";

constexpr std::string_view valid_running_count_sql =
    "SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='running' "
    "AND lease_generation>0 AND started_unix_ms IS NOT NULL AND finished_unix_ms IS NULL "
    "AND failure_category IS NULL AND not_before_unix_ms IS NULL";

// The upload a new stable snapshot restarts: its pending "file_update" echo
// covers the snapshot under the active authority; every attempt so far
// stopped before anything was stored (attempt 1 cancelled because the source
// was superseded, or a before-storage retry); nothing was received, recorded,
// proposed or left to bind for the object. A stable snapshot restarts only an
// upload waiting for its retry.
constexpr std::string_view restartable_upload_sql =
    "SELECT echo.operation_id FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS root ON root.root_key=echo.root_key "
    "AND root.active_authority_generation=echo.authority_generation "
    "JOIN stable_content_snapshots AS snap ON snap.root_key=echo.root_key "
    "AND snap.local_object_id=echo.local_object_id AND snap.sequence=echo.sequence "
    "JOIN operation_attempts AS latest ON latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id "
    "AND latest.attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=echo.root_key "
    "AND operation_id=echo.operation_id) "
    "WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.sequence=?3 AND echo.authority_generation=?8 "
    "AND echo.expected_mutation_kind='file_update' AND echo.echo_state='pending' "
    "AND snap.platform_key=?4 AND snap.platform_identity_generation=?5 AND snap.size=?6 "
    "AND snap.checksum_algorithm='md5' AND snap.checksum=?7 "
    "AND (snap.snapshot_state='superseded' OR (snap.snapshot_state='stable' AND latest.state='waiting_retry')) "
    "AND latest.attempt_number BETWEEN 1 AND 4 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key=echo.root_key "
    "AND a.operation_id=echo.operation_id AND a.attempt_number>0 AND NOT (a.lease_generation>0 "
    "AND a.checkpoint_revision=0 AND ((a.attempt_number=1 AND a.state='cancelled' "
    "AND a.failure_category='local_mutation_superseded' AND a.finished_unix_ms IS NOT NULL) "
    "OR (a.state='waiting_retry' AND a.failure_category IN ('source_invalidated_before_storage',"
    "'preparation_transport_before_storage') AND a.retry_count BETWEEN 1 AND 3)))) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=echo.root_key "
    "AND r.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS c WHERE c.root_key=echo.root_key "
    "AND c.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS p WHERE p.root_key=echo.root_key "
    "AND p.local_object_id=echo.local_object_id AND p.completion_state='pending') "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS o WHERE o.root_key=echo.root_key "
    "AND (o.old_local_object_id=echo.local_object_id OR o.new_local_object_id=echo.local_object_id) "
    "AND o.state IN ('pending','blocked')) "
    "ORDER BY echo.operation_id LIMIT 1";

constexpr std::string_view retry_state_sql =
    "SELECT attempt_number,retry_count,not_before_unix_ms FROM operation_attempts WHERE root_key=?1 "
    "AND operation_id=?2 ORDER BY attempt_number DESC LIMIT 1";

constexpr std::string_view insert_running_sql =
    "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,started_unix_ms,"
    "retry_count,checkpoint_revision) VALUES (?1,?2,?3,'running',?4,?5,?6,0)";

struct PipelineAttempt {
  std::int64_t number = 0;
  std::optional<AttemptState> state;
  std::optional<std::int64_t> lease;
  std::optional<std::string> category;
  std::optional<std::int64_t> started;
  std::optional<std::int64_t> finished;
  std::optional<std::int64_t> not_before;
  std::int64_t checkpoint_revision = 0;
};

sql::Result<PipelineAttempt> pipeline_attempt_of(const sql::Row& row) {
  PipelineAttempt a;
  sql::RowColumns columns(row);
  columns(a.number).known_word(a.state, attempt_state_from_word);
  columns(a.lease)(a.category)(a.started)(a.finished)(a.not_before)(a.checkpoint_revision);
  return columns.finish(std::move(a));
}

using Outcome = UploadClaimOutcome;
using Claim = std::expected<Outcome, StoreError>;

Outcome answer(Outcome::Kind kind) { return Outcome{kind, std::nullopt}; }

// The upload's definition, if the operation is a user upload at all.
std::expected<UploadContentPayloadV1, StoreError> user_upload(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id) {
  auto task = load_journal_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return journal_refusal(journal_invalid_transition, "no such upload");
  const OperationDefinition& d = (*task)->definition;
  const auto* upload = std::get_if<UploadContentPayloadV1>(&d.payload());
  if (d.intent() != OperationIntent::upload_content || d.priority() != OperationLane::p3_user_mutation ||
      upload == nullptr || (!upload->unlinked_file_create && upload->expected_item_id.empty())) {
    return journal_refusal(journal_invalid_transition, "not a user upload");
  }
  return *upload;
}

std::expected<void, StoreError> require_current_source(StateStore& store, const RootKey& root_key,
                                                       const OperationId& operation_id,
                                                       const UploadContentPayloadV1& upload) {
  auto current = upload_source_still_current(store, root_key, operation_id, upload);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return journal_refusal(journal_invalid_transition, "upload source is no longer current");
  return {};
}

// One claim decision inside the claim's transaction, in the order the
// latest attempt's state asks for.
class PipelineClaim {
 public:
  PipelineClaim(StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now)
      : store_(store), root_(root_key), id_(operation_id), now_(now) {}

  Claim decide() {
    auto upload = user_upload(store_, root_, id_);
    if (!upload) return std::unexpected(std::move(upload.error()));
    upload_ = std::move(*upload);
    if (auto current = require_current_source(store_, root_, id_, upload_); !current) {
      return std::unexpected(std::move(current.error()));
    }
    auto latest = store_.connection().query_single_row(latest_sql, {root_.view(), id_.view()}, pipeline_attempt_of);
    if (!latest) return journal_failure(stage_read, latest.error());
    latest_ = std::move(*latest);
    if (!latest_.state) return journal_refusal(journal_invalid_stored_data, "latest attempt state");
    if (latest_.state == AttemptState::running) return recognise_running();
    if (latest_.state == AttemptState::blocked) {
      if (upload_.unlinked_file_create) return answer(Outcome::Kind::use_ordinary_claim);
      auto parked = parked_for_echo();
      if (!parked) return std::unexpected(std::move(parked.error()));
      if (*parked) return answer(Outcome::Kind::awaiting_reconciliation);
    }
    return claim();
  }

 private:
  bool leased() const { return latest_.lease && *latest_.lease > 0; }

  // An upload the service already has: blocked for reconciliation before any
  // segment was recorded (the service held the content already), or after
  // the one segment of a single request was.
  std::expected<bool, StoreError> parked_for_echo() {
    const bool blocked_for_echo = latest_.category == word(AttemptFailureCategory::reconcile_mutation) &&
                                  latest_.started && !latest_.not_before && latest_.number > 0 && leased();
    if (!blocked_for_echo) return false;
    if (!upload_.namespace_content_followup && latest_.checkpoint_revision == 0) {
      return journal_ask(store_.connection(), parked_for_echo_sql, {root_.view(), id_.view(), false});
    }
    if (!is_single_request_upload(upload_) || latest_.finished || latest_.checkpoint_revision != 1) return false;
    auto parked = journal_ask(store_.connection(), parked_for_echo_sql, {root_.view(), id_.view(), true});
    if (!parked || !*parked) return parked;
    auto prefix = replay_upload_source_prefix(store_, root_, id_, upload_);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    if (!prefix->any_segment) return journal_refusal(journal_invalid_stored_data, "parked upload without its segment");
    return true;
  }

  Claim claim() {
    if (upload_.unlinked_file_create) return answer(Outcome::Kind::use_ordinary_claim);
    auto leased_operation = claim_operation_unless_business_child(store_, root_, id_, now_);
    if (!leased_operation) return std::unexpected(std::move(leased_operation.error()));
    if (!*leased_operation) return journal_refusal(journal_invalid_transition, "the upload is not claimable");
    return Outcome{Outcome::Kind::claimed, std::move(*leased_operation)};
  }

  // A running upload is recognised only while exactly one valid attempt runs.
  Claim recognise_running() {
    if ((upload_.unlinked_file_create && latest_.number < 1) || !latest_.lease) {
      return journal_refusal(journal_invalid_transition, "running attempt without its lease");
    }
    auto count = store_.connection().query_i64(valid_running_count_sql, {root_.view(), id_.view()});
    if (!count) return journal_failure(stage_read, count.error());
    if (*count != 1) return journal_refusal(journal_invalid_transition, "not exactly one valid running attempt");
    auto leased_operation = load_leased_operation(store_, root_, id_, *latest_.lease);
    if (!leased_operation) return std::unexpected(std::move(leased_operation.error()));
    // The caller resumes the running attempt under its lease.
    return Outcome{Outcome::Kind::already_running, std::move(*leased_operation)};
  }

  StateStore& store_;
  const RootKey& root_;
  const OperationId& id_;
  std::int64_t now_;
  UploadContentPayloadV1 upload_;
  PipelineAttempt latest_;
};

struct RetryState {
  std::int64_t number = 0;
  std::int64_t retry_count = 0;
  std::optional<std::int64_t> not_before;
};

sql::Result<RetryState> retry_state_of(const sql::Row& row) {
  RetryState r;
  return sql::RowColumns(row)(r.number)(r.retry_count)(r.not_before).finish(std::move(r));
}

using Resnapshot = std::expected<Kept<ResnapshotClaim>, StoreError>;

// The checks before the restart, then the new running attempt.
Resnapshot restart(StateStore& store, const RootKey& root_key, const OperationId& operation_id,
                   const StableSnapshotFacts& s, std::int64_t now) {
  auto found = find_restartable_upload(store, root_key, s);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || **found != operation_id.view()) {
    return journal_refusal(journal_invalid_transition, "the snapshot restarts no such upload");
  }
  auto upload = user_upload(store, root_key, operation_id);
  if (!upload) return std::unexpected(std::move(upload.error()));
  auto settled = dependencies_settled(store, root_key, operation_id);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return journal_refusal(journal_invalid_transition, "prerequisites have not succeeded");
  if (auto current = require_current_source(store, root_key, operation_id, *upload); !current) {
    return std::unexpected(std::move(current.error()));
  }
  auto latest = store.connection().query_single_row(retry_state_sql, {root_key.view(), operation_id.view()},
                                                    retry_state_of);
  if (!latest) return journal_failure(stage_read, latest.error());
  if (latest->not_before && *latest->not_before > now) {
    return drop(ResnapshotClaim{std::nullopt, latest->not_before});
  }
  auto lease = next_attempt_lease_generation(store, root_key, operation_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (*lease < 0) return journal_refusal(journal_invalid_operation, "lease out of range");
  if (latest->number == std::numeric_limits<std::int64_t>::max()) {
    return journal_broken("attempt number has no room to go one higher");
  }
  auto inserted = store.connection().execute(insert_running_sql, {root_key.view(), operation_id.view(),
                                                                  latest->number + 1, *lease, now,
                                                                  latest->retry_count});
  if (!inserted) return journal_failure(stage_write_attempt, inserted.error());
  auto leased_operation = load_leased_operation(store, root_key, operation_id, *lease);
  if (!leased_operation) return std::unexpected(std::move(leased_operation.error()));
  return keep(ResnapshotClaim{std::move(*leased_operation), std::nullopt});
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> find_restartable_upload(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const StableSnapshotFacts& s) {
  auto found = sql::optional_row(store.connection().query_single_row(
      restartable_upload_sql,
      {root_key.view(), sql::blob(s.local_object_id.view()), s.sequence, sql::blob(s.platform_key.view()),
       s.platform_identity_generation, s.size, sql::blob(s.md5), s.authority_generation},
      [](const sql::Row& row) { return row.text(0); }));
  if (!found) return journal_refusal(journal_invalid_stored_data, "restartable upload: " + found.error().describe());
  return std::move(*found);
}

std::expected<UploadClaimOutcome, StoreError> claim_pipeline_upload(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return journal_refusal(journal_invalid_operation, "negative time");
  return journal_transaction(store, [&]() -> Claim {
    return PipelineClaim(store, root_key, operation_id, now_unix_ms).decide();
  });
}

std::expected<ResnapshotClaim, StoreError> claim_resnapshotted_upload(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id,
                                                                     const StableSnapshotFacts& snapshot,
                                                                     std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return journal_refusal(journal_invalid_operation, "negative time");
  if (!sql::fits_integer(snapshot.sequence) || !sql::fits_integer(snapshot.platform_identity_generation) ||
      !sql::fits_integer(snapshot.size) || (snapshot.authority_generation && *snapshot.authority_generation < 0)) {
    return journal_refusal(journal_invalid_operation, "snapshot numbers out of range");
  }
  auto claimed = in_transaction(store, sql::TransactionBehavior::immediate,
                                [&]() { return restart(store, root_key, operation_id, snapshot, now_unix_ms); });
  if (!claimed && claimed.error().is_database()) {
    const auto op = claimed.error().database.operation;
    if (op == StoreOperation::begin_transaction) return journal_refusal(journal_sqlite, "begin_transaction");
    if (op == StoreOperation::commit) return journal_refusal(journal_sqlite, "commit");
  }
  return claimed;
}

std::expected<UploadAttemptContext, StoreError> read_upload_attempt_context(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           const OperationId& operation_id,
                                                                           std::int64_t lease_generation,
                                                                           const InFlightToken& in_flight_token) {
  return journal_transaction(store, [&]() -> std::expected<Kept<UploadAttemptContext>, StoreError> {
    auto leased = load_leased_operation(store, root_key, operation_id, lease_generation);
    if (!leased) return std::unexpected(std::move(leased.error()));
    const auto* upload = std::get_if<UploadContentPayloadV1>(&leased->definition.payload());
    if (upload == nullptr) return journal_refusal(journal_invalid_transition, "not an upload");
    if (auto current = require_current_source(store, root_key, operation_id, *upload); !current) {
      return std::unexpected(std::move(current.error()));
    }
    return drop(UploadAttemptContext{*upload, std::string(operation_id.view()),
                                     static_cast<std::uint64_t>(leased->attempt_number),
                                     static_cast<std::uint64_t>(leased->lease_generation), in_flight_token});
  });
}

}  // namespace velmora::core
