#pragma once

// SQL conditions of the traffic projection that other stores splice into
// their own statements: whether a resident task held up by download traffic
// is still current, and whether a callback hydration's recorded progress is
// consistent with the ranges it asked for.
//
// Both are fail-closed stand-ins until the traffic projection is built: each
// accepts no row, so a statement built on them proves nothing it needs them
// for (a task is never found active, a hydration never matches with its
// progress checked).

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::core {

// Over `alias`: a task row widened with its latest attempt's columns.
std::string resident_task_predicate(std::string_view alias);

// Over the task `task_alias` and its attempt `attempt_alias`, with at most
// `range_limit` requested ranges.
std::string hydration_progress_condition_sql(std::string_view task_alias, std::string_view attempt_alias,
                                             std::size_t range_limit);

}  // namespace velmora::core
