#pragma once

// The two short transactions the reconciler runs under a local-only effect
// turn: recording a plan's targeted conflict witnesses, and one step over
// the root's local conflict sources. Both refuse quietly (nothing written)
// when the turn the caller holds is no longer the one the reconciler issues.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "model/digest.h"
#include "store/local_conflict_store/local_conflict_source_step.h"
#include "model/operation/identifier.h"
#include "model/scan/scan_entry.h"
#include "store/db/store_error.h"

namespace velmora::core {

class Reconciler;

// A plan's request to record the witnesses of a targeted scan batch.
struct TargetedWitnessRequest {
  bool records_witnesses = false;  // the request is meant for witness recording
  Digest32 plan_identity{};
  std::optional<Digest32> turn;    // the turn token the plan was given
  LocalScanBatch batch;
};

// Empties the witness table first, whatever follows. Then records the
// batch's witnesses under the reconciler's current fence and work epoch and
// looks up their remote matches, in one transaction, but only for a
// configured reconciler whose current plan and cached turn for this root are
// the request's plan, and whose turn, issued again from the cached key, is
// the request's token; otherwise nothing more is done.
std::expected<void, StoreError> record_targeted_conflict_witnesses(Reconciler& reconciler, const RootKey& root_key,
                                                                   const TargetedWitnessRequest& request);

// False, with nothing read, when no turn is issued for the request's fence
// and `turn_key`; otherwise the source step's answer. The step commits what
// it keeps; whatever it leaves open is rolled back.
std::expected<bool, StoreError> run_local_conflict_source_turn(Reconciler& reconciler, const RootKey& root_key,
                                                               const LocalConflictSourceRequest& request,
                                                               const std::array<std::uint8_t, 32>& turn_key);

}  // namespace velmora::core
