#include "store/operation_store/activity_store/outstanding_work_counts.h"

#include <limits>

namespace velmora::core {

std::expected<OutstandingWorkCounts, StoreError> load_outstanding_work_counts(StateStore&, const RootKey&,
                                                                              std::span<const std::string>, bool) {
  return std::unexpected(StoreError::unavailable("outstanding work counts are not computed by this store"));
}

std::expected<std::uint64_t, StoreError> outstanding_total(const OutstandingWorkCounts& counts) {
  const std::int64_t parts[] = {counts.unhanded_local_plans, counts.unplanned_observations, counts.unsettled_records,
                                counts.active_or_queued_work, counts.attention_issues,     counts.planned_backlog};
  std::uint64_t total = 0;
  for (const std::int64_t part : parts) {
    if (part < 0) return broken_stored_data("outstanding work count below zero");
    const auto value = static_cast<std::uint64_t>(part);
    if (value > std::numeric_limits<std::uint64_t>::max() - total)
      return broken_stored_data("outstanding work total past its range");
    total += value;
  }
  return total;
}

}  // namespace velmora::core
