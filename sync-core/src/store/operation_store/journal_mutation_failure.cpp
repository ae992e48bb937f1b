#include "store/operation_store/journal_mutation_failure.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/digest.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_counters.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_restoration_planning.h"
#include "store/operation_store/journal_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view handoff_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS h "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "AND e.authority_generation=h.authority_generation "
    "JOIN root_authority_state AS r ON r.root_key=h.root_key AND r.active_authority_generation=h.authority_generation "
    "JOIN operation_tasks AS s ON s.root_key=h.root_key AND s.operation_id=h.source_operation_id "
    "JOIN operation_tasks AS t ON t.root_key=h.root_key AND t.operation_id=h.mutation_operation_id "
    "JOIN local_observation_journal AS j ON j.root_key=h.root_key AND j.local_object_id=e.local_object_id "
    "AND j.sequence=e.sequence AND j.planned_operation_id=h.source_operation_id "
    "JOIN operation_attempts AS a ON a.root_key=h.root_key AND a.operation_id=h.mutation_operation_id "
    "AND a.attempt_number=?3 AND a.lease_generation=?4 "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2 "
    "AND s.intent='reconcile_local_observation' AND s.executor_family='metadata' "
    "AND CASE WHEN json_valid(s.payload) THEN json_type(s.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "ELSE 0 END "
    "AND t.executor_family='mutation' AND ((e.expected_mutation_kind='folder_create' "
    "AND t.intent='create_remote_folder') OR (e.expected_mutation_kind='rename' AND t.intent='rename_remote_item') "
    "OR (e.expected_mutation_kind='move' AND t.intent='move_remote_item') "
    "OR (e.expected_mutation_kind='delete' AND t.intent='delete_remote_item')) "
    "AND lower(hex(e.client_mutation_id))=?5 AND e.sequence=?6 AND e.echo_state='echoed' "
    "AND CASE WHEN e.expected_mutation_kind='folder_create' THEN e.authoritative_echo_revision=0 "
    "ELSE e.authoritative_echo_revision>0 END "
    "AND j.status='settled' AND a.state='succeeded' AND a.failure_category IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS l WHERE l.root_key=a.root_key "
    "AND l.operation_id=a.operation_id AND l.attempt_number>a.attempt_number) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS m WHERE m.root_key=h.root_key "
    "AND m.operation_id=h.mutation_operation_id AND NOT (m.client_mutation_id=?5 AND m.request_fingerprint=?7 "
    "AND m.state='reconciled' AND m.semantic_result IS NULL "
    "AND m.authoritative_echo_revision IS e.authoritative_echo_revision)))";

// 1 when the hand-off's echo expectation belongs to the root's active
// authority, 0 when it does not, -1 without a hand-off.
constexpr std::string_view handoff_authority_sql =
    "SELECT COALESCE((SELECT r.active_authority_generation IS NOT NULL "
    "AND r.active_authority_generation=e.authority_generation FROM mutation_echo_handoffs AS h "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "LEFT JOIN root_authority_state AS r ON r.root_key=h.root_key "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2),-1)";

constexpr std::string_view has_receipt_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2)";

constexpr std::string_view retry_count_sql =
    "SELECT retry_count FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

constexpr std::string_view schedule_retry_sql =
    "UPDATE operation_attempts SET state='waiting_retry',failure_category=?5,not_before_unix_ms=?6,"
    "retry_count=retry_count+1 "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running'";

constexpr std::string_view block_attempt_sql =
    "UPDATE operation_attempts SET state='blocked',failure_category=?5 "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running'";

constexpr std::string_view blocked_for_reconcile_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 "
    "AND state='blocked' AND failure_category='reconcile_mutation' AND lease_generation=?4)";

// The authority generation of the hand-off's echo expectation.
constexpr std::string_view handoff_echo_authority_sql =
    "SELECT e.authority_generation FROM mutation_echo_handoffs AS h "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2";

constexpr std::string_view reconcile_category_sql =
    "UPDATE operation_attempts SET failure_category='reconcile_mutation' "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

// ?1 root, ?2 operation, ?3 attempt, ?4 the echo revision. The mutation was
// acknowledged, its echo came back in conflict at that revision, and the
// plan's journal entry was blocked with it.
constexpr std::string_view conflicted_reconcile_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS h "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "AND e.authority_generation=h.authority_generation "
    "JOIN root_authority_state AS r ON r.root_key=h.root_key AND r.active_authority_generation=h.authority_generation "
    "JOIN mutation_receipts AS m ON m.root_key=h.root_key AND m.operation_id=h.mutation_operation_id "
    "JOIN operation_tasks AS s ON s.root_key=h.root_key AND s.operation_id=h.source_operation_id "
    "JOIN operation_tasks AS t ON t.root_key=h.root_key AND t.operation_id=h.mutation_operation_id "
    "JOIN local_observation_journal AS j ON j.root_key=h.root_key AND j.local_object_id=e.local_object_id "
    "AND j.sequence=e.sequence AND j.planned_operation_id=h.source_operation_id "
    "JOIN operation_attempts AS a ON a.root_key=h.root_key AND a.operation_id=h.mutation_operation_id "
    "AND a.attempt_number=?3 "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2 "
    "AND e.echo_state='conflicted' AND e.authoritative_echo_revision=?4 "
    "AND m.client_mutation_id=lower(hex(e.client_mutation_id)) AND m.state='acknowledged' "
    "AND m.semantic_result IS NULL AND m.authoritative_echo_revision IS NULL "
    "AND s.intent='reconcile_local_observation' AND s.executor_family='metadata' "
    "AND CASE WHEN json_valid(s.payload) THEN json_type(s.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "ELSE 0 END "
    "AND ((e.expected_mutation_kind='file_create' AND t.executor_family='transfer' AND t.intent='upload_content') "
    "OR (t.executor_family='mutation' AND ((e.expected_mutation_kind='folder_create' "
    "AND t.intent='create_remote_folder') OR (e.expected_mutation_kind='rename' AND t.intent='rename_remote_item') "
    "OR (e.expected_mutation_kind='move' AND t.intent='move_remote_item') "
    "OR (e.expected_mutation_kind='delete' AND t.intent='delete_remote_item')))) "
    "AND CASE WHEN json_valid(t.payload) "
    "THEN json_extract(t.payload,'$.payload.MutationEchoHandoffV1.source_operation_id') IS h.source_operation_id "
    "ELSE 0 END "
    "AND j.status='blocked' AND a.failure_category='reconcile_mutation')";

using Committed = std::expected<OutcomeCommitResult, StoreError>;

std::string_view block_reason_word(MutationBlockReason reason) noexcept {
  switch (reason) {
    case MutationBlockReason::namespace_changes_required: return word(AttemptFailureCategory::namespace_changes_required);
    case MutationBlockReason::namespace_restoration_required:
      return word(AttemptFailureCategory::namespace_restoration_required);
    case MutationBlockReason::reconcile_rename:
    case MutationBlockReason::reconcile_move:
    case MutationBlockReason::reconcile_delete: break;
  }
  return word(AttemptFailureCategory::reconcile_mutation);
}

std::expected<OperationId, StoreError> checked_operation(const NamespaceMutationRequest& request) {
  auto id = OperationId::from(request.operation_id);
  if (!id) return journal_refusal(journal_invalid_operation, "operation id of the mutation request");
  return std::move(*id);
}

// The fences every mutation failure shares: the hand-off's expectation is
// under the root's active authority, and the request's attempt is the
// latest one and still runs under the request's lease.
std::expected<void, StoreError> require_running_handoff_attempt(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                const NamespaceMutationRequest& request,
                                                                bool refuse_receipt) {
  auto authority = store.connection().query_i64(handoff_authority_sql, {root_key.view(), operation_id.view()});
  if (!authority) return journal_failure(stage_read, authority.error());
  if (*authority != 1) return journal_refusal(journal_stale_lease, "the hand-off is not under the active authority");
  if (refuse_receipt) {
    auto receipt = store.connection().query_i64(has_receipt_sql, {root_key.view(), operation_id.view()});
    if (!receipt) return journal_failure(stage_read, receipt.error());
    if (*receipt != 0) return journal_refusal(journal_invalid_transition, "the mutation already has a receipt");
  }
  auto latest = read_latest_attempt(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (request.attempt_number > sql::max_integer) return journal_refusal(journal_invalid_operation, "attempt number");
  if (latest->state != AttemptState::running ||
      latest->attempt_number != static_cast<std::int64_t>(request.attempt_number) ||
      latest->lease_generation != std::optional<std::int64_t>(static_cast<std::int64_t>(request.lease_generation)) ||
      request.lease_generation > sql::max_integer) {
    return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  }
  return {};
}

// A blocked attempt keeps its retry time, so only a retry binds one.
std::expected<void, StoreError> update_running_attempt(StateStore& store, const RootKey& root_key,
                                                       const OperationId& operation_id,
                                                       const NamespaceMutationRequest& request,
                                                       std::string_view category,
                                                       std::optional<std::optional<std::int64_t>> retry_at) {
  if (request.lease_generation > sql::max_integer) return journal_refusal(journal_invalid_operation, "lease generation");
  auto changed =
      retry_at ? store.connection().execute(schedule_retry_sql, {root_key.view(), operation_id.view(),
                                                                 request.attempt_number, request.lease_generation,
                                                                 category, *retry_at})
               : store.connection().execute(block_attempt_sql, {root_key.view(), operation_id.view(),
                                                                request.attempt_number, request.lease_generation,
                                                                category});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  return {};
}

std::expected<bool, StoreError> plan_restoration_of_handoff(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  auto authority = store.connection().query_i64(handoff_echo_authority_sql, {root_key.view(), operation_id.view()});
  if (!authority) return journal_failure(stage_read, authority.error());
  if (*authority < 0) return journal_refusal(journal_invalid_stored_data, "negative authority generation");
  return plan_namespace_restoration(store, root_key, operation_id, static_cast<std::uint64_t>(*authority),
                                    std::nullopt);
}

// One mutation failure report in a transaction of its own: nothing when the
// echo already settled the mutation, else `move` on the attempt still running
// under the request's lease.
template <class Move>
Committed commit_mutation_failure(StateStore& store, const RootKey& root_key, const NamespaceMutationRequest& request,
                                  std::int64_t now_unix_ms, bool refuse_receipt, Move&& move) {
  if (now_unix_ms < 0) return journal_refusal(journal_invalid_operation, "negative time");
  auto operation_id = checked_operation(request);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  return journal_transaction(store, [&]() -> Committed {
    auto settled = mutation_handoff_settled(store, root_key, request);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return OutcomeCommitResult::unchanged();
    auto running = require_running_handoff_attempt(store, root_key, *operation_id, request, refuse_receipt);
    if (!running) return std::unexpected(std::move(running.error()));
    return move(*operation_id);
  });
}

}  // namespace

std::expected<bool, StoreError> mutation_handoff_settled(StateStore& store, const RootKey& root_key,
                                                         const NamespaceMutationRequest& request) {
  if (request.attempt_number > sql::max_integer || request.lease_generation > sql::max_integer ||
      request.sequence > sql::max_integer) {
    return journal_refusal(journal_invalid_operation, "attempt, lease or sequence of the mutation request");
  }
  auto operation_id = checked_operation(request);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  const std::string client = hex_lower(request.client_mutation_id);
  const std::string fingerprint = hex_lower(request.request_fingerprint);
  auto settled = store.connection().query_i64(
      handoff_settled_sql, {root_key.view(), operation_id->view(), request.attempt_number, request.lease_generation,
                            client, request.sequence, fingerprint});
  if (!settled) return journal_failure(stage_read, settled.error());
  return *settled != 0;
}

std::expected<OutcomeCommitResult, StoreError> schedule_mutation_retry(StateStore& store, const RootKey& root_key,
                                                                       const NamespaceMutationRequest& request,
                                                                       RetryHint hint, std::uint64_t seed,
                                                                       std::int64_t now_unix_ms) {
  if (hint.kind != RetryHint::Kind::Backoff && hint.kind != RetryHint::Kind::After &&
      hint.kind != RetryHint::Kind::WhenOnline) {
    return journal_refusal(journal_invalid_operation, "the hint asks for no retry");
  }
  return commit_mutation_failure(store, root_key, request, now_unix_ms, true,
                                 [&](const OperationId& operation_id) -> Committed {
    auto count = store.connection().query_i64(retry_count_sql,
                                              {root_key.view(), operation_id.view(), request.attempt_number});
    if (!count) return journal_failure(stage_read, count.error());
    if (*count < 0) return journal_refusal(journal_invalid_stored_data, "retry count out of range");
    if (auto room = require_counter_room(AttemptCounter::retry_count, *count); !room) {
      return std::unexpected(std::move(room.error()));
    }
    const auto decision =
        retry_not_before(seed, hint, static_cast<std::uint32_t>(*count), static_cast<std::uint64_t>(now_unix_ms));
    std::optional<std::int64_t> not_before;
    AttemptFailureCategory category = AttemptFailureCategory::offline;
    if (decision.kind == RetryDecision::Kind::RetryAt) {
      if (decision.not_before_unix_ms > sql::max_integer) {
        return journal_refusal(journal_invalid_operation, "retry time out of range");
      }
      not_before = static_cast<std::int64_t>(decision.not_before_unix_ms);
      category = AttemptFailureCategory::retryable;
    }
    auto moved = update_running_attempt(store, root_key, operation_id, request, word(category),
                                        std::optional<std::optional<std::int64_t>>(not_before));
    if (!moved) return std::unexpected(std::move(moved.error()));
    return OutcomeCommitResult{true, static_cast<std::int64_t>(request.attempt_number),
                               OutcomeEffect::retry_scheduled};
  });
}

std::expected<OutcomeCommitResult, StoreError> block_mutation_attempt(StateStore& store, const RootKey& root_key,
                                                                      const NamespaceMutationRequest& request,
                                                                      MutationBlockReason reason,
                                                                      std::int64_t now_unix_ms) {
  return commit_mutation_failure(store, root_key, request, now_unix_ms, false,
                                 [&](const OperationId& operation_id) -> Committed {
    if (reason == MutationBlockReason::namespace_restoration_required) {
      // Planned in the same transaction, so the block never stands without
      // the restoration that is to release it.
      auto planned = plan_restoration_of_handoff(store, root_key, operation_id);
      if (!planned) return std::unexpected(std::move(planned.error()));
    }
    auto moved = update_running_attempt(store, root_key, operation_id, request, block_reason_word(reason),
                                        std::nullopt);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return OutcomeCommitResult{true, static_cast<std::int64_t>(request.attempt_number),
                               OutcomeEffect::attempt_blocked};
  });
}

std::expected<bool, StoreError> attempt_blocked_for_reconcile(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              std::int64_t attempt_number,
                                                              std::uint64_t lease_generation) {
  if (lease_generation > sql::max_integer) return journal_refusal(journal_invalid_operation, "lease generation");
  auto blocked = store.connection().query_i64(
      blocked_for_reconcile_sql, {root_key.view(), operation_id.view(), attempt_number, lease_generation});
  if (!blocked) return journal_failure(stage_read, blocked.error());
  return *blocked != 0;
}

std::expected<std::optional<std::int64_t>, StoreError> mark_reconcile_mutation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id,
    std::int64_t authoritative_echo_revision) {
  auto latest = read_latest_attempt(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (latest->state == AttemptState::running) {
    auto moved = transition_latest_attempt(store, root_key, operation_id, AttemptTransitionTarget::blocked,
                                           latest->lease_generation, authoritative_echo_revision);
    if (!moved) return std::unexpected(std::move(moved.error()));
    auto labelled = store.connection().execute(reconcile_category_sql,
                                               {root_key.view(), operation_id.view(), latest->attempt_number});
    if (!labelled) return journal_failure(stage_write_attempt, labelled.error());
    return std::optional<std::int64_t>(latest->attempt_number);
  }
  if (latest->state != AttemptState::blocked) return std::optional<std::int64_t>();
  auto already = store.connection().query_i64(
      conflicted_reconcile_sql,
      {root_key.view(), operation_id.view(), latest->attempt_number, authoritative_echo_revision});
  if (!already) return journal_failure(stage_read, already.error());
  if (*already == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(latest->attempt_number);
}

}  // namespace velmora::core
