#pragma once

// Recording how an accepted pre-operation proposal ended.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

struct ProposalCompletionRecord {
  enum class Kind : std::uint8_t {
    completed,
    cancelled,
    not_applicable,  // nothing to record for this proposal
  };
  Kind kind = Kind::completed;
};

enum class ProposalCompletionOutcome : std::uint8_t { recorded, not_applicable };

// Behind the rowid fence of the reference (root, rowid, proposal id,
// sequence). A not-applicable record is answered as such without a read or
// a write. STAND-IN (fails closed): recording a completion is not built
// yet: any other record is the unavailable failure, writing nothing.
std::expected<ProposalCompletionOutcome, StoreError> record_proposal_completion(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const ProposalReference& reference,
                                                                                const ProposalCompletionRecord& record);

}  // namespace velmora::core
