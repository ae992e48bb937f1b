#pragma once

// The SQL condition that proves a local rename or move came back as the
// system's own planned, handed-off mutation, spliced into larger statements
// over an alias of `mutation_echo_expectations`.

#include <string>
#include <string_view>

namespace velmora::core {

// `target_succeeded`: the proving mutation's latest attempt must have
// succeeded (otherwise an in-progress attempt is accepted). `pending_variant`:
// the echo and its journal event are still in flight (echo "pending", event
// "planned") instead of settled. The result is a parenthesised condition
// that is always 0 or 1, never NULL, so it may also be spliced under NOT. The
// alias must be a plain SQL identifier.
std::string echo_proof_predicate_sql(std::string_view alias, bool target_succeeded, bool pending_variant);

}  // namespace velmora::core
