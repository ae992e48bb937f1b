#pragma once

// The one condition on the snapshot's state that echo proofs vary: a replay
// of a plan already stored accepts a snapshot a newer one superseded since.
// A proof text holds exactly one of the two, over the alias "snapshot".

#include "store/db/sql_text.h"

namespace velmora::core::echo_proof_sql {

inline constexpr sql::ConstText stable_snapshot = "snapshot.snapshot_state='stable'";
inline constexpr sql::ConstText stable_or_superseded_snapshot = "snapshot.snapshot_state IN ('stable','superseded')";

}  // namespace velmora::core::echo_proof_sql
