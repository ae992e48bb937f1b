#pragma once

// The proof that the local plan behind an echoed rename or move of a file is
// settled on both sides: its echo came back and was answered (or is the
// system's own proven change), the mutation it handed off to succeeded, the
// placeholder was acknowledged, and the authority it ran under is still the
// root's. Callers splice it into their own statements.

#include <string>
#include <string_view>

namespace velmora::core {

// The text of "SELECT COUNT(*)=1 FROM ... WHERE ...": one boolean column,
// true when exactly one source row qualifies. Each argument is an SQL
// expression spliced as is: `root_key` and `operation_id` name the source
// echo; `placement_override` true waives that the object still sits at the
// echo's expected placement; `authority_generation` selects the generation
// taken as current (it may use the aliases "source" and "active").
//
// The statement ends inside its WHERE clause, so a caller may append
// " AND ..." conditions over the aliases "source" (the echo), "plan" (its
// plan task), "namespace" (the journal event), "object" (the local object),
// "ack", "handoff", "target" (the mutation's latest attempt), "active",
// "current", "historical" and "platform". Wrapped in parentheses it serves
// as a scalar subquery over columns of an enclosing statement.
std::string build_handoff_source_check_sql(std::string_view root_key, std::string_view operation_id,
                                           std::string_view placement_override,
                                           std::string_view authority_generation);

}  // namespace velmora::core
