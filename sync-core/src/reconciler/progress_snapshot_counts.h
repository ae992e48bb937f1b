#pragma once

// The figures behind a run's progress display: the transfer progress of the
// plan generation and the root's outstanding work, read together.

#include <cstdint>
#include <expected>
#include <string>

#include "model/operation/identifier.h"
#include "store/operation_store/activity_store/outstanding_work_counts.h"
#include "store/operation_store/journal_transfer_progress.h"
#include "store/db/store_error.h"

namespace velmora::core {

class Reconciler;

struct ProgressSnapshotCounts {
  std::string root_key;
  TransferProgressSnapshot transfer;
  OutstandingWorkCounts work;

  friend bool operator==(const ProgressSnapshotCounts&, const ProgressSnapshotCounts&) = default;
};

// Read only. A negative generation is "invalid_operation"; the failures of
// the transfer progress, of the ready acknowledgement listing and of the
// outstanding work counts pass through (the counts are not computed yet, so
// the read fails at them).
std::expected<ProgressSnapshotCounts, StoreError> read_progress_snapshot_counts(Reconciler& reconciler,
                                                                                const RootKey& root_key,
                                                                                std::int64_t generation,
                                                                                bool include_plan_backlog);

}  // namespace velmora::core
