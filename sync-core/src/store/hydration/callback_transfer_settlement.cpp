#include "store/hydration/callback_transfer_settlement.h"

#include <limits>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/operation_store/journal_rows.h"
#include "store/operation_store/transfer_settlement_probe.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/hydration/observed_file.h"
#include "store/item_runtime/hydration_target.h"
#include "store/reservations/transfer_content_checks.h"
#include "store/roots/active_authority.h"

namespace velmora::core {
namespace {

constexpr std::string_view settle_attempt_sql =
    "UPDATE operation_attempts SET state=?5,finished_unix_ms=?1,failure_category=?6 WHERE root_key=?2 AND "
    "operation_id=?3 AND lease_generation=?4 AND state='running' AND started_unix_ms IS NOT NULL AND "
    "finished_unix_ms IS NULL AND failure_category IS NULL AND attempt_number=(SELECT MAX(attempt_number) FROM "
    "operation_attempts WHERE root_key=?2 AND operation_id=?3)";

enum class Settlement : std::uint8_t { succeeded, cancelled };

using Settled = std::expected<Kept<TransferSettlementOutcome>, StoreError>;

// One settlement inside its transaction. Each check answers false when the
// request no longer matches the journal: the settlement is stale and nothing
// is written.
class CallbackSettlement {
 public:
  CallbackSettlement(StateStore& store, const RootKey& root_key, const OperationId& operation,
                     const HydrationRequest& request, const std::optional<HydratedFileObservation>& observation,
                     const std::optional<FinishedCallbackFacts>& finished, std::int64_t now_unix_ms)
      : store_(store),
        conn_(store.connection()),
        root_key_(root_key),
        root_(root_key.view()),
        request_(request),
        operation_id_(operation),
        observation_(observation),
        finished_(finished),
        now_(now_unix_ms),
        fence_match_(finished && finished->fence_digest == request.fence_digest) {}

  Settled decide() {
    const auto stale = drop(TransferSettlementOutcome::Stale);
    for (auto check : {&CallbackSettlement::attempt_is_ours, &CallbackSettlement::authority_holds,
                       &CallbackSettlement::content_holds}) {
      auto holds = (this->*check)();
      if (!holds) return std::unexpected(std::move(holds.error()));
      if (!*holds) return stale;
    }
    auto settlement = choose_settlement();
    if (!settlement) return std::unexpected(std::move(settlement.error()));
    if (!*settlement) return stale;
    if (already_) {
      return keep(*already_ == SettledTransferAnswer::succeeded ? TransferSettlementOutcome::AlreadySucceeded
                                                                : TransferSettlementOutcome::Cancelled);
    }
    auto recorded = record(**settlement);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!*recorded) return stale;
    return keep(**settlement == Settlement::succeeded ? TransferSettlementOutcome::Succeeded
                                                      : TransferSettlementOutcome::Cancelled);
  }

  // COMMIT reported failure (and rolled back): the settlement may still have
  // become durable.
  std::expected<TransferSettlementOutcome, StoreError> confirm_after_failed_commit(TransferSettlementOutcome outcome,
                                                                                  StoreError commit_failure) {
    auto probe = probe_settled_transfer_outcome(store_, root_key_, request_, now_, observation_);
    if (!probe) return std::unexpected(probe.error());
    if (*probe) {
      const bool succeeded = **probe == SettledTransferAnswer::succeeded;
      const bool fits = succeeded ? (outcome == TransferSettlementOutcome::Succeeded ||
                                     outcome == TransferSettlementOutcome::AlreadySucceeded)
                                  : outcome == TransferSettlementOutcome::Cancelled;
      if (fits) return succeeded ? TransferSettlementOutcome::AlreadySucceeded : TransferSettlementOutcome::Cancelled;
    }
    return std::unexpected(std::move(commit_failure));
  }

 private:
  // The attempt still runs under the request's lease, or already carries
  // this settlement (a repeated call); the checks after still have to hold
  // for it.
  std::expected<bool, StoreError> attempt_is_ours() {
    auto running = load_hydration_target_state(store_, root_key_, request_, AttemptState::running);
    if (!running) return std::unexpected(std::move(running.error()));
    if (*running) return true;
    auto probe = probe_settled_transfer_outcome(store_, root_key_, request_, std::nullopt, std::nullopt);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (!*probe) return false;
    if (**probe == SettledTransferAnswer::cancelled_callback_lost && !fence_match_) return false;
    already_ = **probe;
    return true;
  }

  std::expected<bool, StoreError> authority_holds() {
    auto authority = read_active_authority_generation(conn_, root_);
    if (!authority && !authority.error().is_no_rows())
      return std::unexpected(store_db_failure(StoreOperation::load, authority.error()));
    if (!sql::fits_integer(request_.authority_generation))
      return std::unexpected(StoreError::invalid_input("authority generation out of range"));
    return authority && *authority == static_cast<std::int64_t>(request_.authority_generation);
  }

  std::expected<bool, StoreError> content_holds() {
    if (!sql::fits_integer(request_.content_version) || !sql::fits_integer(request_.revision))
      return std::unexpected(StoreError::invalid_input("content version or revision out of range"));
    return runtime_content_matches(store_, root_key_, request_.item_id, version(), revision(),
                                   request_.content_fingerprint);
  }

  // Succeeded when every requested range is committed in full (cancelled
  // when the platform cancelled the callback anyway); a lost callback,
  // matching the fence, otherwise. None when the checkpoints do not fit.
  std::expected<std::optional<Settlement>, StoreError> choose_settlement() {
    auto all_present = every_range_committed();
    if (!all_present) return std::unexpected(std::move(all_present.error()));
    auto count = count_transfer_checkpoints(store_, root_key_, operation_id_);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*all_present) {
      if (finished_ && !fence_match_) return std::nullopt;
      if (*count != static_cast<std::int64_t>(request_.requested_ranges.size())) return std::nullopt;
      return finished_ && finished_->cancelled ? Settlement::cancelled : Settlement::succeeded;
    }
    if (!fence_match_) return std::nullopt;
    auto belong = checkpoints_belong_to_request();
    if (!belong) return std::unexpected(std::move(belong.error()));
    if (!*belong) return std::nullopt;
    return Settlement::cancelled;
  }

  std::expected<bool, StoreError> every_range_committed() {
    bool all_present = true;
    for (std::size_t i = 0; i < request_.requested_ranges.size(); ++i) {
      const auto& range = request_.requested_ranges[i];
      if (!sql::fits_integer(range.start) || !sql::fits_integer(range.end) || range.end < range.start)
        return std::unexpected(StoreError::invalid_input("requested range"));
      // Every range is still validated once one is known to be missing.
      if (!all_present) continue;
      const RangeCheckpointFacts facts{static_cast<std::int64_t>(i),
                                       static_cast<std::int64_t>(range.start),
                                       static_cast<std::int64_t>(range.end),
                                       static_cast<std::int64_t>(range.end - range.start),
                                       revision(),
                                       request_.content_fingerprint};
      auto exists = committed_range_checkpoint_exists(store_, root_key_, operation_id_, facts);
      if (!exists) return std::unexpected(std::move(exists.error()));
      all_present = *exists;
    }
    return all_present;
  }

  // A lost callback may leave ranges partly written, but every row must
  // still belong to this request.
  std::expected<bool, StoreError> checkpoints_belong_to_request() {
    auto rows = read_transfer_checkpoints(conn_, root_, operation_id_.view());
    if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
    for (const TransferCheckpointRow& row : *rows) {
      if (row.kind != "range" || !row.committed || row.content_revision != revision() ||
          row.content_fingerprint != request_.content_fingerprint || row.segment_ordinal < 0 ||
          static_cast<std::uint64_t>(row.segment_ordinal) >= request_.requested_ranges.size())
        return false;
      const auto& range = request_.requested_ranges[static_cast<std::size_t>(row.segment_ordinal)];
      if (row.range_start != static_cast<std::int64_t>(range.start) ||
          row.range_end_exclusive != static_cast<std::int64_t>(range.end) || row.logical_bytes < 0 ||
          static_cast<std::uint64_t>(row.logical_bytes) > range.end - range.start)
        return false;
    }
    return true;
  }

  // Moves the observed file forward and settles the running attempt.
  std::expected<bool, StoreError> record(Settlement settlement) {
    if (observation_) {
      auto observed = advance_to_observed_file(store_, root_key_, request_, *observation_, LinkValidation::validated);
      if (!observed) return std::unexpected(std::move(observed.error()));
      if (!*observed) return false;
    }
    if (!sql::fits_integer(request_.lease_generation))
      return std::unexpected(StoreError::invalid_input("lease generation out of range"));
    const bool succeeded = settlement == Settlement::succeeded;
    const std::optional<std::string_view> category =
        succeeded ? std::nullopt : std::optional<std::string_view>(word(AttemptFailureCategory::callback_lost));
    auto settled = conn_.execute(settle_attempt_sql,
                                 {now_, root_, operation_id_.view(), request_.lease_generation,
                                  word(succeeded ? AttemptState::succeeded : AttemptState::cancelled), category});
    if (!settled) return std::unexpected(store_db_failure(StoreOperation::write, settled.error()));
    return *settled == 1;
  }

  std::int64_t version() const { return static_cast<std::int64_t>(request_.content_version); }
  std::int64_t revision() const { return static_cast<std::int64_t>(request_.revision); }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;  // the same key as the text statements bind
  const HydrationRequest& request_;
  const OperationId& operation_id_;
  const std::optional<HydratedFileObservation>& observation_;
  const std::optional<FinishedCallbackFacts>& finished_;
  std::int64_t now_;
  bool fence_match_;
  std::optional<SettledTransferAnswer> already_;
};

}  // namespace

std::expected<TransferSettlementOutcome, StoreError> settle_callback_transfer_attempt(
    StateStore& store, const RootKey& root_key, const HydrationRequest& request,
    const std::optional<HydratedFileObservation>& observation, const std::optional<FinishedCallbackFacts>& finished,
    std::int64_t now_unix_ms) {
  if (now_unix_ms < 0 || !request.operation_id || !request.bound_to_attempt)
    return std::unexpected(StoreError::invalid_input("settlement arguments"));
  const auto operation = OperationId::from(*request.operation_id);
  if (!operation) return std::unexpected(StoreError::invalid_input("settlement arguments"));
  CallbackSettlement settlement(store, root_key, *operation, request, observation, finished, now_unix_ms);
  std::optional<TransferSettlementOutcome> kept;
  auto settled = in_transaction(store, sql::TransactionBehavior::deferred, [&] {
    auto decided = settlement.decide();
    if (decided && decided->keep_writes) kept = decided->value;
    return decided;
  });
  if (!settled && kept && is_commit_failure(settled.error()))
    return settlement.confirm_after_failed_commit(*kept, std::move(settled.error()));
  return settled;
}

}  // namespace velmora::core
