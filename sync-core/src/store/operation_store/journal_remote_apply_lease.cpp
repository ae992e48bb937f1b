#include "store/operation_store/journal_remote_apply_lease.h"

#include "store/operation_store/journal_attempts.h"

namespace velmora::core {

std::expected<std::optional<RemoteApplyAttemptLease>, StoreError> lease_remote_apply_attempt(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  auto lease = claim_operation_unless_business_child(store, root_key, operation_id, now_unix_ms);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) return std::nullopt;
  const OperationDefinition& d = (*lease)->definition;
  return RemoteApplyAttemptLease{d.operation_id(),      d.idempotency_key(),      d.expected_revision(),
                                 d.affected_identities(), static_cast<std::uint64_t>((*lease)->attempt_number),
                                 static_cast<std::uint64_t>((*lease)->lease_generation)};
}

}  // namespace velmora::core
