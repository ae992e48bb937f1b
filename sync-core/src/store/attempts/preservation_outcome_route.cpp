#include "store/attempts/preservation_outcome_route.h"

#include <variant>

namespace velmora::core {

std::expected<PreservationOutcomeReport, PreservationOutcomeError> route_preservation_work_outcome(
    StateStore& store, const Digest32& run_binding, const PreservationWorkOutcome& outcome) {
  if (outcome.request.instance_token != run_binding) {
    return std::unexpected(PreservationOutcomeError{PreservationOutcomeErrorKind::instance_mismatch, {}});
  }
  const auto* skipped = std::get_if<NotPerformed>(&outcome.form);
  const bool native_step = outcome.request.form == PreservationRequestForm::registration ||
                           outcome.request.form == PreservationRequestForm::finalization;
  if (skipped != nullptr && native_step) {
    if (skipped->reason > 2) {
      return std::unexpected(PreservationOutcomeError{PreservationOutcomeErrorKind::store, {}});
    }
    PreservationOutcomeReport report;
    report.disposition = static_cast<std::uint8_t>(6 + skipped->reason);
    return report;
  }
  return commit_preservation_work_outcome(store, run_binding, outcome);
}

}  // namespace velmora::core
