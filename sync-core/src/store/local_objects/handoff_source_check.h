#pragma once

// The proof that the local plan behind an echoed rename or move of a file is
// settled on both sides: its echo came back and was answered (or is the
// system's own proven change), the mutation it handed off to succeeded, the
// placeholder was acknowledged, and the authority it ran under is still the
// root's. Callers splice it into their own statements.

#include <expected>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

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

// The hand-off source check of a rename or move under the root's active
// authority generation, with the renamed object still on the base its plan
// started from (observed size, revision, a content version above 0 and
// fingerprint). `placement_waived`: the object need not still sit at the
// echo's expected placement. A failed read is {load, sqlite}.
std::expected<bool, StoreError> handoff_source_is_settled(StateStore& store, const RootKey& root_key,
                                                          std::string_view operation_id, bool placement_waived);

}  // namespace velmora::core
