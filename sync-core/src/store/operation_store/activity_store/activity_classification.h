#pragma once

// The activity store's classification of the current operations, as common
// table expressions other statements open with.

#include <optional>
#include <string_view>

namespace velmora::core {

// Defines the table `classified` (one row per current operation with
// executor_family, tab, retired, state, failure_category,
// namespace_rejected, bind_file_in_use, bind_claimed, bind_busy_finishing and
// operation_id), reading ?1 as the root key.
// STAND-IN (fails closed): the classification is not built yet: none, and a
// read that needs it refuses rather than count nothing.
std::optional<std::string_view> activity_classification_sql() noexcept;

}  // namespace velmora::core
