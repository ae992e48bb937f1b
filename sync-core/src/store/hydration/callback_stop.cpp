#include "store/hydration/callback_stop.h"

#include <limits>
#include <optional>

#include "store/db/store_transaction.h"
#include "store/item_runtime/hydration_target.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_attempt_outcome.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// The task's JSON columns are read through `doc` and `ids`, NULL when not
// valid JSON, so a damaged row answers no instead of failing the read. ?8 = 1
// adds the stored-progress conditions: the attempt was never retried or
// checkpointed by the journal, the payload asks for 1 or 2 ranges, and every
// checkpoint row is a committed range row of one fingerprint that matches its
// requested range exactly and in full.
constexpr std::string_view stoppable_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM (SELECT root_key,operation_id,intent,executor_family,priority,expected_revision,"
    "generation,CASE WHEN json_valid(payload) THEN payload END AS doc,"
    "CASE WHEN json_valid(affected_identities) THEN affected_identities END AS ids FROM operation_tasks "
    "WHERE root_key=?1 AND operation_id=?2) AS task "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=task.root_key "
    "WHERE attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE "
    "latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.lease_generation=?3 AND attempt.state='running' AND attempt.started_unix_ms IS NOT NULL "
    "AND attempt.finished_unix_ms IS NULL "
    "AND task.intent='hydrate_range' AND task.executor_family='transfer' AND task.priority='p1_interactive' "
    "AND task.expected_revision=?4 AND task.generation=?5 "
    "AND json_extract(task.doc,'$.execution_binding')='process_local_callback' "
    "AND json_type(task.ids)='array' AND json_array_length(task.ids)=1 AND json_extract(task.ids,'$[0]')=?6 "
    "AND (?8=0 OR ("
    "attempt.attempt_number>0 AND attempt.retry_count=0 AND attempt.not_before_unix_ms IS NULL "
    "AND attempt.checkpoint_revision=0 "
    "AND json_type(task.doc,'$.payload.TransferProgress.Hydration')='object' "
    "AND json_type(task.doc,'$.payload.TransferProgress.Hydration.requested_ranges')='array' "
    "AND json_array_length(task.doc,'$.payload.TransferProgress.Hydration.requested_ranges') BETWEEN 1 AND 2 "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS c WHERE c.root_key=task.root_key AND "
    "c.operation_id=task.operation_id AND (c.checkpoint_kind IS NOT 'range' OR c.committed IS NOT 1)) "
    "AND (SELECT COUNT(*) FROM transfer_checkpoints AS c WHERE c.root_key=task.root_key AND "
    "c.operation_id=task.operation_id) <= "
    "json_array_length(task.doc,'$.payload.TransferProgress.Hydration.requested_ranges') "
    "AND (SELECT COUNT(DISTINCT c.content_fingerprint) FROM transfer_checkpoints AS c WHERE "
    "c.root_key=task.root_key AND c.operation_id=task.operation_id) <= 1 "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS c WHERE c.root_key=task.root_key AND "
    "c.operation_id=task.operation_id AND coalesce(("
    "c.segment_ordinal>=0 AND c.segment_ordinal<"
    "json_array_length(task.doc,'$.payload.TransferProgress.Hydration.requested_ranges') "
    "AND c.range_start IS json_extract(task.doc,'$.payload.TransferProgress.Hydration.requested_ranges['||"
    "c.segment_ordinal||'].start') "
    "AND c.range_end_exclusive IS json_extract(task.doc,'$.payload.TransferProgress.Hydration.requested_ranges['||"
    "c.segment_ordinal||'].end_exclusive') "
    "AND c.logical_bytes=c.range_end_exclusive-c.range_start AND c.content_revision IS task.expected_revision "
    "AND c.content_fingerprint IS NOT NULL AND length(trim(c.content_fingerprint))>0 "
    "AND length(CAST(c.content_fingerprint AS BLOB))<=1024),0)=0)"
    ")) AND authority.active_authority_generation=?7)";

constexpr std::string_view invalidated_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt JOIN operation_tasks AS task ON "
    "task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id WHERE attempt.root_key=?1 AND "
    "attempt.operation_id=?2 AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM "
    "operation_attempts AS latest WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state='cancelled' AND attempt.failure_category='remote_metadata_invalidated' "
    "AND attempt.lease_generation=?4 AND task.intent='hydrate_range' "
    "AND EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=?1 AND tree.item_id=?3) "
    "AND EXISTS(SELECT 1 FROM item_runtime_states AS state WHERE state.root_key=?1 AND state.item_id=?3 "
    "AND state.content_presence='online_only' AND state.content_version IS NULL))";

}  // namespace

std::expected<HydrationStopOutcome, StoreError> stop_callback_hydration_attempt(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const HydrationRequest& request,
                                                                                std::int64_t now_unix_ms,
                                                                                bool traffic_blocked) {
  if (now_unix_ms < 0)
    return std::unexpected(StoreError::invalid_input("now or root key"));
  auto fence = hydration_fence_digest(request);
  if (!fence) return std::unexpected(fence.error());
  if (*fence != request.fence_digest || !request.operation_id || !request.bound_to_attempt ||
      request.lease_generation == 0)
    return std::unexpected(StoreError::invalid_input("hydration request is not a leased, sealed attempt"));

  using Stop = std::expected<Kept<HydrationStopOutcome>, StoreError>;
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> Stop {
    if (!sql::fits_integer(request.lease_generation) || !sql::fits_integer(request.revision) ||
        !sql::fits_integer(request.link_identity_generation) || !sql::fits_integer(request.authority_generation))
      return std::unexpected(StoreError::invalid_input("generation or revision out of range"));

    auto stoppable = store.connection().query_i64(
        stoppable_attempt_sql, {root_key.view(), *request.operation_id, request.lease_generation, request.revision,
                                request.link_identity_generation, request.item_id, request.authority_generation,
                                traffic_blocked ? 1 : 0});
    if (!stoppable) return std::unexpected(store_db_failure(StoreOperation::load, stoppable.error()));
    if (*stoppable != 1) return drop(HydrationStopOutcome::Stale);

    AttemptOutcomeRecord record;
    record.lease_generation = request.lease_generation;
    record.finished_unix_ms = now_unix_ms;
    record.state = traffic_blocked ? AttemptState::terminal_failed : AttemptState::blocked;
    record.failure_category = traffic_blocked ? AttemptFailureCategory::download_traffic_blocked
                                              : AttemptFailureCategory::reconcile_mutation;
    const auto operation_id = OperationId::from(*request.operation_id);
    if (!operation_id) return std::unexpected(StoreError::invalid_input("invalid operation id"));
    auto recorded = record_attempt_outcome(store, root_key, *operation_id, record);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded != AttemptOutcomeAnswer::recorded) return drop(HydrationStopOutcome::Stale);
    return keep(HydrationStopOutcome::Recorded);
  });
}

std::expected<void, StoreError> confirm_hydration_invalidated(StateStore& store, const RootKey& root_key,
                                                              HydrationRequest request) {
  if (!request.operation_id || !request.bound_to_attempt ||
      !sql::fits_integer(request.lease_generation))
    return std::unexpected(StoreError::invalid_input("root key or request"));
  auto yes = store.connection().query_i64(invalidated_sql, {root_key.view(), *request.operation_id, request.item_id,
                                                            request.lease_generation});
  if (!yes) return std::unexpected(store_db_failure(StoreOperation::load, yes.error()));
  if (*yes != 1) return std::unexpected(StoreError::invalid_input("hydration invalidation not confirmed"));
  return {};
}

}  // namespace velmora::core
