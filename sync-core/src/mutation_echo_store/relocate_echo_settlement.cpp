#include "mutation_echo_store/relocate_echo_settlement.h"

#include <cstdint>
#include <limits>

namespace velmora::core {
namespace {

bool fits_i64(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

}  // namespace

std::expected<bool, StoreError> check_relocate_echo_settled(StateStore&, std::string_view,
                                                           const RemoteApplyLeaseFacts& facts) {
  if (facts.checkpoint.effect != RemoteApplyEffect::relocate_same_link || !facts.source_local_identity ||
      !facts.expected_usn)
    return false;
  if (!fits_i64(*facts.expected_usn) || !fits_i64(facts.prior_identity_generation) ||
      !fits_i64(facts.target_identity_generation))
    return std::unexpected(
        StoreError::invalid_stored_data("remote-apply lease precondition: relocation facts out of range"));
  return false;
}

}  // namespace velmora::core
