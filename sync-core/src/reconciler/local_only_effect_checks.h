#pragma once

// Checks the reconciler makes before a local-only effect (one the platform
// carries out on this machine alone, such as preserving a local copy): the
// effect must run under a turn issued for it, and the root must still be the
// one the effect was planned for.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "digest.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

class Reconciler;

struct LocalOnlyEffectTurnRequest {
  std::array<std::uint8_t, 32> turn_key{};
  std::uint64_t authority_generation = 0;
};

// STAND-IN (fails closed): issues no turn. A turn is bound to the run's work
// epoch, writer fence and work scope, which the reconciler does not keep
// yet; without a turn every local-only effect is refused as stale.
std::optional<Digest32> issue_local_only_effect_turn(Reconciler& reconciler, const RootKey& root_key,
                                                     const LocalOnlyEffectTurnRequest& request);

// Whether the root's active authority generation is `authority_generation`
// with this root directory and root tag, and its Windows registration
// carries that tag under the generation's provider version.
std::expected<bool, StoreError> effect_root_identity_current(StateStore& store, const RootKey& root_key,
                                                             std::uint64_t authority_generation,
                                                             std::span<const std::uint8_t, 32> root_directory_identity,
                                                             std::span<const std::uint8_t, 16> root_tag);

// False without a turn for the request; otherwise the root identity check.
std::expected<bool, StoreError> check_local_only_effect_root_identity(
    Reconciler& reconciler, const RootKey& root_key, const LocalOnlyEffectTurnRequest& request,
    std::span<const std::uint8_t, 32> root_directory_identity, std::span<const std::uint8_t, 16> root_tag);

}  // namespace velmora::core
