#pragma once

// An SQL condition over an echo expectation: whether its operation is a
// child delete that an enclosing observed folder delete cancelled before it
// ever ran, so that its still-pending echo is no longer owed.

#include <string>
#include <string_view>

namespace velmora::core {

// `echo_alias` names a mutation_echo_expectations row of the outer query;
// `parent_condition` is a condition over the alias `parent` (the enclosing
// observed delete), for example "parent.phase='echoed'". True when the
// echo's operation is the source of an observed delete (the child) that is a
// member of another object's observed delete under the same authority
// generation meeting `parent_condition`, the child's own echo is absent or
// still wholly pending, its operation (the hand-off's mutation operation
// when there is one) has exactly one attempt, attempt 0, cancelled as
// "directory_delete_cancelled" before it ever started, and neither operation
// has a receipt or a transfer checkpoint.
//
// The result is a parenthesised condition text to be inserted verbatim; the
// aliases it opens (child, member, parent, handoff, own, att, rec, chk) must
// not be needed from inside it by the outer query.
std::string directory_delete_cancellation_predicate(std::string_view echo_alias, std::string_view parent_condition);

}  // namespace velmora::core
