#include "store/echo/relocate_echo_settlement.h"

#include <cstdint>
#include <limits>

namespace velmora::core {
namespace {


}  // namespace

std::expected<bool, StoreError> check_relocate_echo_settled(StateStore&, const RootKey&,
                                                           const RemoteApplyLeaseFacts& facts) {
  if (facts.checkpoint.effect != RemoteApplyEffect::relocate_same_link || !facts.source_local_identity ||
      !facts.expected_usn)
    return false;
  if (!sql::fits_integer(*facts.expected_usn) || !sql::fits_integer(facts.prior_identity_generation) ||
      !sql::fits_integer(facts.target_identity_generation))
    return std::unexpected(
        StoreError::invalid_stored_data("remote-apply lease precondition: relocation facts out of range"));
  return false;
}

}  // namespace velmora::core
