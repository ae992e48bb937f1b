#pragma once

// Conditions of the local conflict store that other stores' statements
// splice in.

#include <string_view>

namespace velmora::core {

// Appended to a condition over `preservation_work_items` AS work; reads ?9
// (a root key or NULL), ?10 (an authority generation) and ?11 (a registration
// work id). With ?9 NULL every work item passes.
// STAND-IN (fails closed): whether a local-only conflict's source, tasks and
// registration are still in the states its work needs is not asked yet, so
// with a root given no work item passes.
std::string_view local_only_preservation_clause_sql() noexcept;

// Ends a statement whose upload task is aliased `task`, after an "AND".
// STAND-IN (fails closed): the untouched saved-copy upload of a local-only
// preservation is not recognised yet, so no upload is.
std::string_view saved_copy_upload_condition_sql() noexcept;

}  // namespace velmora::core
