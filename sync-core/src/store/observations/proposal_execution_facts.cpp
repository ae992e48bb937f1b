#include "store/observations/proposal_execution_facts.h"

namespace velmora::core {

std::expected<std::optional<ProposalExecutionFacts>, StoreError> load_proposal_execution_facts(
    StateStore&, const RootKey&, std::int64_t, const ProposalReference&) {
  return std::nullopt;
}

}  // namespace velmora::core
