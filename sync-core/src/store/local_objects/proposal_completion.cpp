#include "store/local_objects/proposal_completion.h"

namespace velmora::core {

std::expected<ObservedProposalCompletion, StoreError> complete_object_preoperation_proposals(
    StateStore&, const RootKey&, std::uint64_t, const ProposalReference&, const ObservedObjectFacts&) {
  return std::unexpected(StoreError::unavailable("completing a pre-operation proposal is not available"));
}

}  // namespace velmora::core
