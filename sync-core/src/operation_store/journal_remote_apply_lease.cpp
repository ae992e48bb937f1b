#include "operation_store/journal_remote_apply_lease.h"

#include "local_conflict_retirement/business_child_operation.h"
#include "operation_store/journal_lease.h"

namespace velmora::core {

std::expected<std::optional<RemoteApplyAttemptLease>, StoreError> lease_remote_apply_attempt(
    StateStore& store, std::string_view root_key, std::string_view operation_id, std::int64_t now_unix_ms) {
  auto child = is_business_child_operation(store, root_key, operation_id);
  if (!child) return std::unexpected(child.error());
  if (*child) return std::nullopt;
  auto lease = lease_operation_attempt(store, root_key, operation_id, now_unix_ms);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) return std::nullopt;
  const OperationDefinition& d = (*lease)->task.definition;
  return RemoteApplyAttemptLease{d.operation_id(),      d.idempotency_key(),      d.expected_revision(),
                                 d.affected_identities(), (*lease)->attempt_number, (*lease)->lease_generation};
}

}  // namespace velmora::core
