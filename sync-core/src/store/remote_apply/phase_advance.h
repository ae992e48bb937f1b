#pragma once

// Moving a remote-apply checkpoint one phase forward as the platform side
// finishes each stage of the effect.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The requested step; each code names the phase it leaves and the phase it
// reaches. "writer_committed" is not reachable here: only the outcome
// settlement writes it.
enum class RemoteApplyPhaseStep : std::uint8_t {
  cache_committed = 1,        // from "running_lease"
  handle_inspected = 2,       // from "cache_committed"
  effect_started = 3,         // from "handle_inspected"
  platform_acknowledged = 4,  // from "effect_started"
};

struct RemoteApplyPhaseTransition {
  RemoteApplyPhase from;
  RemoteApplyPhase to;
};
// None for a code outside 1 to 4.
std::optional<RemoteApplyPhaseTransition> remote_apply_phase_transition(RemoteApplyPhaseStep step) noexcept;

// Moves the operation's open checkpoint from the step's required phase to
// its new phase in one guarded UPDATE (no explicit transaction). It moves
// only while the attempt still runs, the link epoch, content presence and
// remote revision still match the checkpoint, the conflict posture still
// permits the apply and no local editor rename of the item is pending.
// Success means exactly one row changed; a fence that no longer holds (a
// repeated step included) is the invalid-input failure with nothing written.
std::expected<void, StoreError> advance_remote_apply_phase(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id, RemoteApplyPhaseStep step);

}  // namespace velmora::core
