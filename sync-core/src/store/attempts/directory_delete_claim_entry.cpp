#include "store/attempts/directory_delete_claim_entry.h"

#include <utility>

#include "store/attempts/planning_failures.h"
#include "store/db/sql.h"
#include "store/operation_tasks/directory_delete_cancellation_dispatch.h"

namespace velmora::core {

namespace {

using Failure = std::unexpected<LocalPlanningFailure>;

Failure store_failure(std::optional<int> code, StorePhase phase) {
  return Failure(LocalPlanningFailure{LocalPlanningFailureKind::store, code, phase, {}});
}

LocalPlanningFailure planning_failure_of_page(const CancellationPageFailure& f) {
  if (!f.error) return planning_failure(LocalPlanningFailureKind::invalid_input);
  const StoreError& e = *f.error;
  if (e.category == StoreErrorCategory::journal) {
    LocalPlanningFailure journal = planning_failure(LocalPlanningFailureKind::operation_store);
    journal.journal_category = e.journal_category;
    return journal;
  }
  LocalPlanningFailure mapped = planning_failure_of(e);
  if (mapped.kind == LocalPlanningFailureKind::store && e.database.operation == StoreOperation::write) {
    mapped.phase = StorePhase::write;
  }
  return mapped;
}

// The fence's claim, when the fence still describes the store as it is now.
std::optional<CancellationResumePosition> honoured_claim(const std::optional<StoreChangeFence>& fence,
                                                         std::string_view operation_id,
                                                         const ReconcilerWriterPair& writer,
                                                         const std::pair<std::int64_t, std::int64_t>& counters) {
  if (!fence || fence->operation_id != operation_id) return std::nullopt;
  if (fence->writer_first != writer.first || fence->writer_second != writer.second) return std::nullopt;
  if (fence->total_changes != counters.first || fence->data_version != counters.second) return std::nullopt;
  return CancellationResumePosition{fence->claim_id, fence->claim_detail_id};
}

}  // namespace

std::expected<DirectoryDeleteClaimOutcome, LocalPlanningFailure> claim_directory_delete_cancellation(
    StateStore& store, std::string_view root_key, std::string_view operation_id,
    const std::optional<StoreChangeFence>& prior_fence, const ReconcilerWriterPair& writer) {
  if (!is_sized_text(root_key) || !is_sized_text(operation_id)) {
    return Failure(planning_failure(LocalPlanningFailureKind::invalid_input));
  }
  auto root = RootKey::from(root_key);
  auto operation = OperationId::from(operation_id);
  if (!root || !operation) return Failure(planning_failure(LocalPlanningFailureKind::invalid_input));

  auto counters = read_change_counters(store);
  if (!counters) return store_failure(std::nullopt, StorePhase::inside_transaction);
  const auto prior_claim = honoured_claim(prior_fence, operation_id, writer, *counters);

  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return store_failure(tx.error().sqlite_code(), StorePhase::begin);
  auto step = dispatch_directory_delete_cancellation(store, *root, *operation, prior_claim);
  if (!step) {
    tx->abandon();
    return Failure(planning_failure_of_page(step.error()));
  }
  if (auto done = tx->commit(); !done) return store_failure(done.error().sqlite_code(), StorePhase::commit);
  if (std::holds_alternative<CancellationNotApplicable>(*step)) return DirectoryDeleteClaimNotApplicable{};

  auto& result = std::get<CancellationDispatchResult>(*step);
  DirectoryDeleteClaimAnswer answer{result.cancelled, std::nullopt};
  if (!result.claim) return answer;
  // Taken after the commit, so the counters describe the state the next
  // call must find unchanged.
  std::optional<std::string_view> detail;
  if (result.claim->scan_predecessor_operation_id) detail = *result.claim->scan_predecessor_operation_id;
  auto fence = capture_store_change_fence(store, operation_id, result.claim->after_operation_id, detail,
                                          writer.first, writer.second);
  if (!fence) {
    if (fence.error() == FenceFailure::invalid_identifier) {
      return Failure(planning_failure(LocalPlanningFailureKind::invalid_input));
    }
    return store_failure(std::nullopt, StorePhase::inside_transaction);
  }
  answer.fence = std::move(*fence);
  return answer;
}

}  // namespace velmora::core
