#pragma once

// The root's single placeholder effect authorization: before the platform
// writes any placeholder of a batch, the batch's create_placeholder attempts
// are leased and the authorization that protects them is recorded; it is
// spent by the creation commit, or discarded, interrupting what still runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/placeholder_authorization_token.h"
#include "store/forms/scan_state.h"

namespace velmora::core {

// One leased placeholder effect of an authorized batch.
struct PlaceholderEffect {
  std::string operation_id;
  std::string item_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  std::uint64_t expected_revision = 0;
  LinkToken link_token;
  std::int64_t identity_generation = 0;  // the link epoch the placeholder is created under

  friend bool operator==(const PlaceholderEffect&, const PlaceholderEffect&) = default;
};

struct PlaceholderEffectBatch {
  std::uint64_t plan_generation = 0;
  std::uint64_t provider_generation = 0;
  std::vector<PlaceholderEffect> effects;  // by operation id
};

inline constexpr std::size_t max_authorized_placeholder_effects = 512;

// Replaces the root's authorization by one over the leading operations of
// `operation_ids` that may start now, leasing their attempts. None, having
// changed nothing, while an attempt of the current authorization still runs.
// None, keeping the deletion of the old authorization and the leases already
// taken, when the first operation may not start or a local conflict's child
// operation does not belong to the remembered scan (`scan_state`, whose first
// word must be the provider generation). Invalid input for 0 or more than 512
// operations or a plan generation of 0.
std::expected<std::optional<PlaceholderEffectBatch>, StoreError> authorize_placeholder_effects(
    StateStore& store, const RootKey& root_key, std::span<const OperationId> operation_ids,
    std::uint64_t plan_generation, std::uint64_t provider_generation, std::int64_t now_unix_ms,
    const PlaceholderAuthorizationToken& token, const std::optional<ScanState>& scan_state);

// Drops the authorization of this token, first interrupting ("waiting_retry",
// "interrupted") the attempts of its operations that still run. Nothing to
// drop is not a failure.
std::expected<void, StoreError> discard_placeholder_effect_authorization(StateStore& store, const RootKey& root_key,
                                                                         const PlaceholderAuthorizationToken& token);

// Withdraws the authorization of this token while it is still the one the
// runtime relies on ("authorized" under the root's current plan generation,
// Windows registration and active authority generation): the item name
// reservations of its operations are released, their running attempts
// interrupted ("waiting_retry", "interrupted") and the row deleted. False,
// changing nothing, when no such authorization exists; an unreadable
// operation list, or one naming other than create_placeholder tasks of one
// item, is invalid stored data.
std::expected<bool, StoreError> revoke_placeholder_effect_authorization(StateStore& store, const RootKey& root_key,
                                                                       const PlaceholderAuthorizationToken& token);

}  // namespace velmora::core
