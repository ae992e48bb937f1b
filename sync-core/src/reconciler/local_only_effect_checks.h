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
#include <string_view>

#include "model/conflict/writer_fence.h"
#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

class Reconciler;

// A turn token is issued before a local-only effect and issued again when the
// effect is recorded; the record is accepted only when both are equal. It
// has no stored state: it is recomputed from the reconciler's work epoch,
// current writer fence and work scope, so any change of those in between
// (or another instance token) makes the second token differ.
//
// None when the work epoch is 0, the instance token is all zero, the
// reconciler holds no current writer fence or another one than `fence`, or
// a work scope is set for another key, fence or token. `key` is the root key
// of the effect's root.
std::optional<Digest32> issue_local_only_effect_turn(const Reconciler& reconciler, std::string_view key,
                                                     const WriterFence& fence,
                                                     const std::array<std::uint8_t, 32>& instance_token);

// A turn asked for by its key and the authority generation the effect was
// planned under: the reconciler's current fence stands in for the full
// fence, and only while it is of that generation.
struct LocalOnlyEffectTurnRequest {
  std::array<std::uint8_t, 32> turn_key{};
  std::uint64_t authority_generation = 0;
};
std::optional<Digest32> issue_local_only_effect_turn(const Reconciler& reconciler, const RootKey& root_key,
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
