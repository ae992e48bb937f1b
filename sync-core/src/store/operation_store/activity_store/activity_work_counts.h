#pragma once

// The work the activity view shows, counted in one statement over the
// classified current operations.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct ActivityWorkCounts {
  std::int64_t active_or_queued_work = 0;   // not metadata work
  std::int64_t issues = 0;
  std::int64_t queued_non_transfer = 0;
  std::int64_t active_non_transfer = 0;
  std::int64_t active_busy = 0;             // bind busy finishing, or generic access busy
  std::int64_t active_busy_weight = 0;      // 3 per bind busy finishing, else 1 per generic access busy

  bool operator==(const ActivityWorkCounts&) const = default;
};

// `generic_access_operation_ids` is a JSON array text of operation ids whose
// succeeded active work still holds generic access. Every sum is 0 over no
// work. Without the activity classification the read refuses with
// {load, invalid_stored_data}; a failing read is {load, sqlite}.
std::expected<ActivityWorkCounts, StoreError> load_activity_work_counts(StateStore& store, const RootKey& root_key,
                                                                        std::string_view generic_access_operation_ids);

}  // namespace velmora::core
