#include "store/observations/proposal_completion_record.h"

namespace velmora::core {

std::expected<ProposalCompletionOutcome, StoreError> record_proposal_completion(StateStore&, const RootKey&,
                                                                                const ProposalReference&,
                                                                                const ProposalCompletionRecord& record) {
  if (record.kind == ProposalCompletionRecord::Kind::not_applicable) return ProposalCompletionOutcome::not_applicable;
  return std::unexpected(StoreError::unavailable("proposal completion recording not available"));
}

}  // namespace velmora::core
