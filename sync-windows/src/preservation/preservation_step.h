#pragma once

// One step of a preservation: from the phase the operation recorded, the
// native work that leads to the next phase, after everything it relies on
// was checked again on disk. The step keeps nothing; the next state goes
// back to the caller to record, so a step cut short by a crash is simply
// asked again, and an effect that already happened is recognised.

#include <cstdint>
#include <expected>

#include "preservation/step_primitives.h"

namespace velmora::windows {

std::expected<core::PreservationPhaseStep, std::uint8_t> advance_preservation(const PreservationRoot& root,
                                                                              const PreservationStepRequest& request);

}  // namespace velmora::windows
