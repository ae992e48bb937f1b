#pragma once

// Accepting an office editor's rename of a file. When the file has a
// running refresh that has not yet started its platform effect, accepting
// the rename hands the file over to the editor: the refresh's checkpoint is
// closed as handed off, its attempt cancelled as superseded by the local
// change, and the item's link goes back to the identity generation the
// placeholder on disk still carries. A later rename of the same save is
// accepted against that earlier hand-off (its origin).

#include <array>
#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_acceptance.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

// One BEGIN IMMEDIATE transaction. Answers the accepted proposal. Invalid
// input, with nothing written: facts of a file that is not there, that carry
// no USN or are being closed; a correlation hash other than the callback's;
// a sequence that does not follow the file's last change (or the rejected
// renames after it); a proposal that is not eligible (see
// `proposal_handoff_eligible`) or whose time has not come; a lease whose
// parent does not match the file's; a refresh that moved on between the
// check and the writes; a proposal no longer pending. With an origin, also
// refused when the origin's cancelled hand-off no longer holds, the item has
// other native work, or the editor's renames since the origin do not reach
// this proposal's sequence.
std::expected<ProposalReference, StoreError> accept_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation,
    const ProposalAcceptanceRequest& request, const CallbackFileFacts& facts,
    const std::array<std::uint8_t, 32>& callback_correlation_hash, std::int64_t now_unix_ms);

}  // namespace velmora::core
