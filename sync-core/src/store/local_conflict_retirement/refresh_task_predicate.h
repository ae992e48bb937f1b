#pragma once

// The SQL predicate that recognises a refresh-resident task held up by
// download traffic, formatted for the caller's task alias.

#include <string>
#include <string_view>

namespace velmora::core {

// Holds for an `operation_tasks` row (under `alias`) that is a
// "refresh_resident_content" "transfer" task with payload effect
// 'RefreshResident' whose single item still matches the task's expected
// revision (pending content at that revision, fingerprint equal to the live
// file's hash, placeholder present and resident or partially so, clean, no
// conflict, link present at the state's generation, non-reader scope, an
// active authority generation), and whose latest attempt was held up by
// download traffic: an untouched attempt 0 ("blocked" or "runnable"), or a
// later leased attempt "running" or "waiting_retry" with its own
// "refresh_resident" checkpoint in a phase that attempt may still resume.
// `alias` must be a plain SQL identifier chosen by the caller.
std::string refresh_resident_task_predicate_sql(std::string_view alias);

}  // namespace velmora::core
