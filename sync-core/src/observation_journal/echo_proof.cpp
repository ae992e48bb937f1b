#include "observation_journal/echo_proof.h"

namespace velmora::core {

// STAND-IN (fails closed): the full proof walks the source plan, its hand-off,
// both attempts, the journal event and the accepted proposal; until it is
// built no echo counts as proven, so every caller treats the local change as
// still unsettled.
std::string echo_proof_predicate_sql(std::string_view, bool, bool) { return "(0)"; }

}  // namespace velmora::core
