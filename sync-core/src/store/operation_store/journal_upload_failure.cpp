#include "store/operation_store/journal_upload_failure.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/operation/upload_digests.h"
#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_counters.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/journal_upload_source.h"
#include "store/local_objects/upload_lineage.h"

namespace velmora::core {
namespace {

constexpr std::string_view has_receipt_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2)";

constexpr std::string_view has_checkpoint_sql =
    "SELECT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2)";

// -1 when the attempt does not exist.
constexpr std::string_view checkpoint_revision_sql =
    "SELECT COALESCE((SELECT checkpoint_revision FROM operation_attempts "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3),-1)";

constexpr std::string_view active_authority_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1 AND active_authority_generation=?2)";

constexpr std::string_view retry_count_sql =
    "SELECT retry_count FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

constexpr std::string_view record_failure_sql =
    "UPDATE operation_attempts SET state=?5,failure_category=?6,not_before_unix_ms=?7,retry_count=retry_count+?8 "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running'";

constexpr std::string_view transfer_upload_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 "
    "AND intent='upload_content' AND executor_family='transfer')";

constexpr std::string_view park_upload_sql =
    "UPDATE operation_attempts SET state='blocked',failure_category='reconcile_mutation',not_before_unix_ms=NULL "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running'";

using Committed = std::expected<OutcomeCommitResult, StoreError>;

std::expected<OperationId, StoreError> upload_operation_id(std::string_view text) {
  auto id = OperationId::from(text);
  if (!id) return journal_refusal(journal_invalid_operation, "operation id of the upload");
  return std::move(*id);
}

// The attempt move a failure causes.
struct FailureMove {
  bool blocked = false;
  std::string_view category;
  std::optional<std::int64_t> not_before;
};

std::expected<std::optional<std::int64_t>, StoreError> retry_time(std::uint64_t seed, RetryHint hint,
                                                                  std::uint32_t retry_count, std::int64_t now) {
  const auto decision = retry_not_before(seed, hint, retry_count, static_cast<std::uint64_t>(now));
  if (decision.kind == RetryDecision::Kind::RetryWhenOnline) return std::nullopt;
  if (decision.kind != RetryDecision::Kind::RetryAt || decision.not_before_unix_ms > sql::max_integer) {
    return journal_refusal(journal_invalid_operation, "the failure gives no retry time");
  }
  return static_cast<std::int64_t>(decision.not_before_unix_ms);
}

std::expected<FailureMove, StoreError> choose_move(const UploadFailure& failure, std::uint64_t seed,
                                                   std::uint32_t retry_count, std::int64_t now) {
  using Code = UploadFailure::Code;
  const auto blocked = [](std::string_view category) { return FailureMove{true, category, std::nullopt}; };
  const auto waiting = [&](std::string_view category, RetryHint hint) -> std::expected<FailureMove, StoreError> {
    auto at = retry_time(seed, hint, retry_count, now);
    if (!at) return std::unexpected(std::move(at.error()));
    if (!*at) return journal_refusal(journal_invalid_operation, "the failure gives no retry time");
    return FailureMove{false, category, *at};
  };
  switch (failure.code) {
    case Code::offline: return FailureMove{false, word(AttemptFailureCategory::offline), std::nullopt};
    case Code::retryable: return waiting(word(AttemptFailureCategory::retryable), failure.hint);
    case Code::source_invalidated_before_storage:
      if (retry_count > before_storage_retry_limit) return blocked(word(AttemptFailureCategory::persistently_open));
      return waiting("source_invalidated_before_storage", RetryHint::backoff());
    case Code::preparation_transport_before_storage:
      if (retry_count > before_storage_retry_limit) return blocked(word(AttemptFailureCategory::persistently_open));
      return waiting("preparation_transport_before_storage", failure.hint);
    case Code::quota: return blocked(word(AttemptFailureCategory::quota));
    case Code::permission: return blocked(word(AttemptFailureCategory::permission));
    case Code::persistently_open: return blocked(word(AttemptFailureCategory::persistently_open));
    case Code::reconcile_mutation: return blocked(word(AttemptFailureCategory::reconcile_mutation));
  }
  return journal_refusal(journal_invalid_operation, "unknown upload failure");
}

bool before_storage(UploadFailure::Code code) noexcept {
  return code == UploadFailure::Code::source_invalidated_before_storage ||
         code == UploadFailure::Code::preparation_transport_before_storage;
}

// A failure with the caller's own binding: attempt 1 of an upload that never
// recorded a checkpoint, under the root's active authority.
std::expected<void, StoreError> check_bound_failure(StateStore& store, const RootKey& root_key,
                                                    const OperationId& operation_id,
                                                    const UploadAttemptContext& context,
                                                    const UploadAttemptBinding& binding,
                                                    std::int64_t authority_generation) {
  const Digest32 digest = upload_attempt_binding_of(context);
  if (binding.attempt_number != 1) return journal_refusal(journal_invalid_transition, "only attempt 1 is bound");
  auto verified = verify_upload_attempt_binding(store, root_key, binding, context, digest);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (authority_generation < 0 || context.attempt_number > sql::max_integer) {
    return journal_refusal(journal_invalid_operation, "authority generation or attempt number");
  }
  auto active = journal_ask(store.connection(), active_authority_matches_sql, {root_key.view(), authority_generation});
  if (!active) return std::unexpected(std::move(active.error()));
  auto revision =
      store.connection().query_i64(checkpoint_revision_sql, {root_key.view(), operation_id.view(), context.attempt_number});
  if (!revision) return journal_failure(stage_read, revision.error());
  auto checkpoint = journal_ask(store.connection(), has_checkpoint_sql, {root_key.view(), operation_id.view()});
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  if (!*active || *revision != 0 || *checkpoint) {
    return journal_refusal(journal_invalid_transition, "the bound attempt is no longer the first before storage");
  }
  return {};
}

}  // namespace

std::expected<bool, StoreError> upload_outcome_matches_running_attempt(StateStore& store, const RootKey& root_key,
                                                                       const UploadAttemptContext& context) {
  auto operation_id = upload_operation_id(context.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  if (context.lease_generation > sql::max_integer) return journal_refusal(journal_stale_lease, "lease out of range");
  auto leased = load_leased_operation(store, root_key, *operation_id, static_cast<std::int64_t>(context.lease_generation));
  if (!leased) return std::unexpected(std::move(leased.error()));
  const auto* stored = std::get_if<UploadContentPayloadV1>(&leased->definition.payload());
  if (stored == nullptr || static_cast<std::uint64_t>(leased->attempt_number) != context.attempt_number ||
      !(*stored == context.upload)) {
    return false;
  }
  return upload_source_still_current(store, root_key, *operation_id, context.upload);
}

std::expected<bool, StoreError> verify_upload_attempt_binding(StateStore& store, const RootKey& root_key,
                                                              const UploadAttemptBinding& binding,
                                                              const UploadAttemptContext& context,
                                                              const Digest32& digest) {
  auto operation_id = upload_operation_id(binding.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  if (binding.lease_generation > sql::max_integer) return journal_refusal(journal_stale_lease, "lease out of range");
  auto leased = load_leased_operation(store, root_key, *operation_id, static_cast<std::int64_t>(binding.lease_generation));
  if (!leased) return std::unexpected(std::move(leased.error()));
  const auto* stored = std::get_if<UploadContentPayloadV1>(&leased->definition.payload());
  if (stored == nullptr) return journal_refusal(journal_invalid_transition, "not an upload");
  if (static_cast<std::uint64_t>(leased->attempt_number) != binding.attempt_number || !(*stored == context.upload) ||
      stored->unlinked_file_create || !is_single_request_upload(*stored)) {
    return journal_refusal(journal_invalid_transition, "the binding does not name this upload attempt");
  }
  if (stored->namespace_content_followup) {
    auto followup = check_namespace_content_followup_upload(store.connection(), root_key.view(), operation_id->view());
    if (!followup) {
      return journal_refusal(journal_invalid_stored_data, "namespace follow-up: " + followup.error().describe());
    }
    if (!*followup) return journal_refusal(journal_invalid_transition, "the namespace follow-up no longer holds");
  }
  const Digest32 expected =
      upload_attempt_binding_digest(binding.operation_id, static_cast<std::uint64_t>(leased->attempt_number),
                                    binding.lease_generation, binding.in_flight_token, stored->client_mutation_id);
  if (expected != digest) return journal_refusal(journal_invalid_transition, "binding digest differs");
  return true;
}

std::expected<OutcomeCommitResult, StoreError> record_attempt_failure(
    StateStore& store, const RootKey& root_key, const UploadAttemptContext& context, const UploadFailure& failure,
    std::uint64_t seed, std::int64_t now_unix_ms, const std::optional<UploadAttemptBinding>& binding,
    std::int64_t authority_generation) {
  if (now_unix_ms < 0) return journal_refusal(journal_invalid_operation, "negative time");
  auto operation_id = upload_operation_id(context.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  return journal_transaction(store, [&]() -> Committed {
    if (binding) {
      auto bound = check_bound_failure(store, root_key, *operation_id, context, *binding, authority_generation);
      if (!bound) return std::unexpected(std::move(bound.error()));
    } else {
      auto matches = upload_outcome_matches_running_attempt(store, root_key, context);
      if (!matches) return std::unexpected(std::move(matches.error()));
      if (!*matches) return journal_refusal(journal_stale_lease, "the report is not the running attempt's");
    }
    auto receipt = journal_ask(store.connection(), has_receipt_sql, {root_key.view(), operation_id->view()});
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (*receipt) return journal_refusal(journal_invalid_transition, "the upload already has a receipt");

    auto latest = read_latest_attempt(store, root_key, *operation_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (context.attempt_number > sql::max_integer) return journal_refusal(journal_invalid_operation, "attempt number");
    if (latest->state != AttemptState::running ||
        latest->attempt_number != static_cast<std::int64_t>(context.attempt_number) || !latest->lease_generation ||
        static_cast<std::uint64_t>(*latest->lease_generation) != context.lease_generation) {
      return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
    }
    auto count = store.connection().query_i64(retry_count_sql,
                                              {root_key.view(), operation_id->view(), latest->attempt_number});
    if (!count) return journal_failure(stage_read, count.error());
    if (*count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
      return journal_refusal(journal_invalid_stored_data, "retry count out of range");
    }
    if (before_storage(failure.code)) {
      auto checkpoint = journal_ask(store.connection(), has_checkpoint_sql, {root_key.view(), operation_id->view()});
      if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
      auto revision = store.connection().query_i64(checkpoint_revision_sql,
                                                   {root_key.view(), operation_id->view(), latest->attempt_number});
      if (!revision) return journal_failure(stage_read, revision.error());
      if (*checkpoint || *revision != 0) {
        return journal_refusal(journal_invalid_transition, "the upload already stored a part");
      }
    }
    auto move = choose_move(failure, seed, static_cast<std::uint32_t>(*count), now_unix_ms);
    if (!move) return std::unexpected(std::move(move.error()));
    if (!move->blocked) {
      if (auto room = require_counter_room(AttemptCounter::retry_count, *count); !room) {
        return std::unexpected(std::move(room.error()));
      }
    }

    const std::string_view state = move->blocked ? word(AttemptState::blocked) : word(AttemptState::waiting_retry);
    auto changed = store.connection().execute(
        record_failure_sql, {root_key.view(), operation_id->view(), latest->attempt_number, *latest->lease_generation,
                             state, move->category, move->not_before, move->blocked ? 0 : 1});
    if (!changed) return journal_failure(stage_write_attempt, changed.error());
    if (*changed != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
    return OutcomeCommitResult{true, latest->attempt_number,
                               move->blocked ? OutcomeEffect::attempt_blocked : OutcomeEffect::retry_scheduled};
  });
}

std::expected<ParkedUpload, StoreError> block_upload_for_reconcile(StateStore& store, const RootKey& root_key,
                                                                  const UploadAttemptContext& context,
                                                                  std::int64_t now_unix_ms) {
  const Digest32 digest = upload_attempt_binding_of(context);
  if (now_unix_ms < 0) return journal_refusal(journal_invalid_transition, "negative time");
  auto operation_id = upload_operation_id(context.operation_id);
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto parked = journal_transaction(store, [&]() -> std::expected<std::int64_t, StoreError> {
    auto matches = upload_outcome_matches_running_attempt(store, root_key, context);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) return journal_refusal(journal_invalid_transition, "the report is not the running attempt's");
    auto latest = read_latest_attempt(store, root_key, *operation_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (latest->state != AttemptState::running || !latest->lease_generation ||
        static_cast<std::uint64_t>(*latest->lease_generation) != context.lease_generation) {
      return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
    }
    auto transfer = journal_ask(store.connection(), transfer_upload_sql, {root_key.view(), operation_id->view()});
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (!*transfer) return journal_refusal(journal_invalid_transition, "not a transfer upload");
    auto changed = store.connection().execute(
        park_upload_sql, {root_key.view(), operation_id->view(), latest->attempt_number, *latest->lease_generation});
    if (!changed) return journal_failure(stage_write_attempt, changed.error());
    if (*changed != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
    return latest->attempt_number;
  });
  if (!parked) return std::unexpected(std::move(parked.error()));
  // Read back after the commit: the block stays whatever this finds.
  auto held = attempt_blocked_for_reconcile(store, root_key, *operation_id, *parked, context.lease_generation);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held || *parked < 0) return journal_refusal(journal_invalid_stored_data, "the parked upload did not read back");
  ParkedUpload out{context, digest};
  out.context.attempt_number = static_cast<std::uint64_t>(*parked);
  return out;
}

}  // namespace velmora::core
