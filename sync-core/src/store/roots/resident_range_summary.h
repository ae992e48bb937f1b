#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The span and number of an item's committed resident ranges of one content
// revision; start and end are absent when there is none.
struct ResidentRangeSummary {
  std::optional<std::int64_t> min_start;
  std::optional<std::int64_t> max_end;
  std::int64_t count = 0;
};

// A read failure is the database failure at "write": callers run it inside
// their write transaction.
std::expected<ResidentRangeSummary, StoreError> summarize_committed_resident_ranges(StateStore& store,
                                                                                    std::string_view root_key,
                                                                                    std::string_view item_id,
                                                                                    std::int64_t content_revision);

}  // namespace velmora::core
