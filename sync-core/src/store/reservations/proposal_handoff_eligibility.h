#pragma once

// Whether an office editor's rename may be accepted against the refresh it
// pre-empts: one read over the proposal, the file, its journal event and
// the refresh's checkpoint, lease and attempt.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_acceptance.h"

namespace velmora::core {

// Yes when the proposal is pending with the request's hash before its
// deadline under the active authority generation; the refresh is a
// "refresh_resident" checkpoint that has not started its effect, still open
// and running (no origin) or already handed off and cancelled (origin); the
// file is present with exactly the callback's facts at the placement the
// proposal renames from; and the link, lease, runtime state and tree item
// agree on the identity generations and the revision being refreshed.
std::expected<bool, StoreError> proposal_handoff_eligible(StateStore& store, const RootKey& root_key,
                                                          const ProposalAcceptanceRequest& request,
                                                          const CallbackFileFacts& facts,
                                                          std::int64_t authority_generation, std::int64_t now_unix_ms);

}  // namespace velmora::core
