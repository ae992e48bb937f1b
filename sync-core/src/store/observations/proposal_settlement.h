#pragma once

// Rejecting the pre-operation proposals of a root that can no longer be
// accepted: an office editor's first rename whose hand-off of a running
// refresh was never accepted, and the editor's later renames of a file whose
// hand-off was accepted and then cancelled. The proposal is rejected and
// cancelled and its journal event suppressed, so neither becomes an operation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::size_t max_proposal_settlement = 32;

// One BEGIN IMMEDIATE transaction; with a correlation hash only that
// callback's proposals are looked at. Answers how many were rejected. Invalid
// input, with nothing written: a limit outside 1 to 32, an authority
// generation that is not the root's active one, an office rename whose refresh
// already started its effect (or ended otherwise than blocked by a mismatch),
// or that is not a rename to a temporary name in the same folder; a follow-up
// rename whose hand-off no longer holds or that the editor's renames since the
// hand-off do not reach without a gap. First renames are settled before
// follow-ups; reaching the limit ends the call without failure.
std::expected<std::size_t, StoreError> settle_preoperation_proposals(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation,
    const std::optional<std::array<std::uint8_t, 32>>& callback_correlation_hash, std::size_t limit);

}  // namespace velmora::core
