#pragma once

// How much work a root still has beyond the operations the activity list
// shows: plans not yet handed to an operation, observations not yet
// planned, records still waiting for settlement, and the classified
// operations that are queued, running or need attention.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct OutstandingWorkCounts {
  std::int64_t unhanded_local_plans = 0;
  std::int64_t unplanned_observations = 0;
  std::int64_t unsettled_records = 0;
  std::int64_t active_or_queued_work = 0;
  std::int64_t attention_issues = 0;
  std::int64_t queued_non_transfer = 0;
  std::int64_t active_non_transfer = 0;
  std::int64_t planned_backlog = 0;  // 0 unless the plan backlog was asked for
  std::int64_t busy_finishing = 0;
  std::int64_t busy_weight = 0;

  friend bool operator==(const OutstandingWorkCounts&, const OutstandingWorkCounts&) = default;
};

// STAND-IN (fails closed): always the unavailable failure, reading nothing.
// The counts rest on the activity classification of the root's operations
// and on the upload-problem and conflict-residue tallies, which this store
// does not compute yet; a progress read built on them fails rather than
// report work as done.
std::expected<OutstandingWorkCounts, StoreError> load_outstanding_work_counts(
    StateStore& store, const RootKey& root_key, std::span<const std::string> busy_operation_ids,
    bool include_plan_backlog);

// The outstanding total: the first five counts and the plan backlog. A
// negative part or a sum past 2^64 - 1 is invalid stored data.
std::expected<std::uint64_t, StoreError> outstanding_total(const OutstandingWorkCounts& counts);

}  // namespace velmora::core
