#include "store/roots/remote_apply_phase.h"

#include <string>

namespace velmora::core {

std::expected<RemoteApplyPhase, StoreError> parse_remote_apply_phase(std::string_view text) {
  if (auto value = remote_apply_phase_from_word(text)) return *value;
  return broken_stored_data("unknown remote-apply phase '" + std::string(text) + "'");
}

std::expected<PreservationPhase, StoreError> parse_preservation_phase(std::string_view text) {
  if (auto value = preservation_phase_from_word(text)) return *value;
  return broken_stored_data("unknown preservation phase '" + std::string(text) + "'");
}

}  // namespace velmora::core
