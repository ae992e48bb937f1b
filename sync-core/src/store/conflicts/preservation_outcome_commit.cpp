#include "store/conflicts/preservation_outcome_commit.h"

namespace velmora::core {

std::string_view word(PreservationOutcomeErrorKind kind) noexcept {
  switch (kind) {
    case PreservationOutcomeErrorKind::stale: return "stale";
    case PreservationOutcomeErrorKind::instance_mismatch: return "instance_mismatch";
    case PreservationOutcomeErrorKind::invalid: return "invalid";
    case PreservationOutcomeErrorKind::store: return "store";
  }
  return "store";
}

std::expected<PreservationOutcomeReport, PreservationOutcomeError> commit_preservation_work_outcome(
    StateStore&, const Digest32& instance_token, const PreservationWorkOutcome& outcome) {
  if (outcome.request.instance_token != instance_token) {
    return std::unexpected(PreservationOutcomeError{PreservationOutcomeErrorKind::instance_mismatch, {}});
  }
  return std::unexpected(PreservationOutcomeError{PreservationOutcomeErrorKind::stale, {}});
}

}  // namespace velmora::core
