#pragma once

// Why an operation could not be made ready for dispatch. The order is the
// stored code (0 to 7); callers log and refuse by the word.

#include <cstdint>
#include <string_view>

namespace velmora::core {

enum class DispatchFailure : std::uint8_t {
  invalid_input = 0,
  not_ready = 1,  // not dispatchable now; the caller drops the candidate and retries later
  replay_mismatch = 2,
  duplicate_id = 3,
  store = 4,
  reconciling = 5,
  source_advanced = 6,
  superseded_before_dispatch = 7,
};

constexpr std::string_view word(DispatchFailure f) noexcept {
  switch (f) {
    case DispatchFailure::invalid_input: return "invalid_input";
    case DispatchFailure::not_ready: return "not_ready";
    case DispatchFailure::replay_mismatch: return "replay_mismatch";
    case DispatchFailure::duplicate_id: return "duplicate_id";
    case DispatchFailure::store: return "store";
    case DispatchFailure::reconciling: return "reconciling";
    case DispatchFailure::source_advanced: return "source_advanced";
    case DispatchFailure::superseded_before_dispatch: return "superseded_before_dispatch";
  }
  return "store";
}

}  // namespace velmora::core
