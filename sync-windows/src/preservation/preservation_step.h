#pragma once

// One step of a preservation: from the phase the operation recorded, the
// native work that leads to the next phase, after everything it relies on
// was checked again on disk. The step keeps nothing; the next state goes
// back to the caller to record, so a step cut short by a crash is simply
// asked again, and an effect that already happened is recognised.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "preservation/step_primitives.h"
#include "stable_snapshot/snapshot_hook.h"

namespace velmora::windows {

// What a gated advance honours while it copies or digests a file: `go_on`
// is asked before every read (false ends the step with "cancelled"), and
// the stable copy reports to `hook`. An ungated advance watches nothing.
struct PreservationStepWatch {
  std::function<bool()> go_on;
  std::shared_ptr<SnapshotHook> hook;
};

std::expected<core::PreservationPhaseStep, std::uint8_t> advance_preservation(const PreservationRoot& root,
                                                                              const PreservationStepRequest& request);
std::expected<core::PreservationPhaseStep, std::uint8_t> advance_preservation_watched(
    const PreservationRoot& root, const PreservationStepRequest& request, const PreservationStepWatch& watch);

}  // namespace velmora::windows
