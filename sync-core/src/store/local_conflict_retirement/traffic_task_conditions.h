#pragma once

// SQL conditions of the traffic projection that other stores splice into
// their own statements: whether a resident task held up by download traffic
// is still current, and whether a callback hydration's recorded progress is
// consistent with the ranges it asked for. Aliases must be plain SQL
// identifiers chosen by the caller.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::core {

// Over `alias`: a task row widened with its latest attempt's columns.
// A fail-closed stand-in until the traffic projection is built: it accepts
// no row, so no resident task is ever found active through it.
std::string resident_task_predicate(std::string_view alias);

// Over the task `task_alias` and its attempt `attempt_alias`: the attempt has
// no checkpoint revision; the task asked for 1 to `range_limit` ranges; every
// transfer checkpoint of the operation is a committed range checkpoint, no
// more of them than ranges asked for, all of one content fingerprint; and
// each covers exactly the range of its segment ordinal, counts its length in
// logical bytes, is of the task's expected revision and carries a
// fingerprint (not blank, at most 1024 bytes).
std::string hydration_progress_condition_sql(std::string_view task_alias, std::string_view attempt_alias,
                                             std::size_t range_limit);

}  // namespace velmora::core
