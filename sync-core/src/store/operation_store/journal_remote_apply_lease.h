#pragma once

// Leasing the next attempt of a remote-apply operation for the batch claim.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// What the claim checks the new attempt against before it writes the
// checkpoint.
struct RemoteApplyAttemptLease {
  std::string operation_id;
  std::string idempotency_key;
  std::optional<std::uint64_t> expected_revision;
  std::vector<std::string> affected_identities;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
};

// None (not dispatchable) for an operation recorded as a local-conflict
// business child, whose attempts the retirement flow leases itself; otherwise
// the journal's claim of the operation (none when it may not start now), or
// the journal's failure. Writes only inside the caller's transaction.
std::expected<std::optional<RemoteApplyAttemptLease>, StoreError> lease_remote_apply_attempt(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms);

}  // namespace velmora::core
