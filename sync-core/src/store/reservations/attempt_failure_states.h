#pragma once

// Open-time proof that every stored attempt carries a failure category that
// fits its state, and that attempts held back by the download-traffic block
// or by a failure before an upload stored anything have exactly the shapes
// the code paths writing them produce.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// An SQL condition over the attempt row of `attempt_table` and its task row
// `task_alias`: a callback hydration of 1 to `max_ranges` requested ranges
// whose transfer checkpoints are all committed ranges of one fingerprint,
// each matching its requested range and the task's revision, and whose
// attempt has not moved its checkpoint revision.
std::string traffic_callback_checkpoint_shape(std::string_view attempt_table, std::string_view task_alias,
                                              std::size_t max_ranges);

// All attempts of all roots. An attempt that breaks a rule is
// {migration, incompatible_schema}; so is a cancel as
// "source_superseded_before_storage" that the upload's history does not
// prove. A database failure is {migration, sqlite}. Reads only.
std::expected<void, StoreError> check_attempt_failure_states(sql::Connection& conn);

}  // namespace velmora::core
