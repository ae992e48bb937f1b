#pragma once

// Recording the user's dehydration of a placeholder as a remote-apply effect
// of the engine's own, before the platform drops the file's data: the
// operation is planned, its attempt leased and its checkpoint written already
// in "effect_started" (the platform is doing it), then the lease is prepared
// as a claim would. A repeated callback for the same placeholder finds the
// same checkpoint and gets the same lease back.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "model/operation/identifier.h"
#include "store/operation_store/remote_apply_lease_preparation.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct DehydrationClaim {
  enum class Answer : std::uint8_t {
    leased = 0,
    already_online_only = 1,
    not_eligible = 2,  // no present clean item behind the identity at its generation
    busy = 3,          // another remote apply of the root is open
  };
  Answer answer = Answer::not_eligible;
  std::optional<PreparedRemoteApplyLease> lease;  // when leased
};

// `placeholder_identity` is the 64-byte identity the placeholder carries.
// Every answer other than a lease commits having written nothing.
std::expected<DehydrationClaim, StoreError> record_dehydration_checkpoint(
    StateStore& store, const RootKey& root_key, std::span<const std::uint8_t> placeholder_identity,
    RemoteApplyLeaseProbe lease_probe, std::int64_t now_unix_ms);

}  // namespace velmora::core
