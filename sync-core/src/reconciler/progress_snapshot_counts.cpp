#include "reconciler/progress_snapshot_counts.h"

#include <utility>

#include "store/operation_store/journal_error.h"
#include "reconciler/reconciler.h"

namespace velmora::core {

std::expected<ProgressSnapshotCounts, StoreError> read_progress_snapshot_counts(Reconciler& reconciler,
                                                                                const RootKey& root_key,
                                                                                std::int64_t generation,
                                                                                bool include_plan_backlog) {
  if (generation < 0) return journal_refusal(journal_invalid_operation, "negative plan generation");
  auto transfer = load_transfer_progress(reconciler.store(), root_key, generation);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  // Operations whose native acknowledgement is ready have succeeded but are
  // still being finished on the platform: they are the counts' busy list.
  auto ready = reconciler.list_ready_native_echo_acks(root_key);
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto work = load_outstanding_work_counts(reconciler.store(), root_key, *ready, include_plan_backlog);
  if (!work) return std::unexpected(std::move(work.error()));
  return ProgressSnapshotCounts{std::string(root_key.text()), *transfer, *work};
}

}  // namespace velmora::core
