#pragma once

// Recording a namespace restoration whose platform work is done: the link,
// the local object and the name reservation return to the restored state,
// the remote-apply checkpoint is committed and the attempt succeeds, all in
// one transaction and only while everything the restoration was prepared
// against still stands.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/namespace_restoration_digests.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NamespaceRelocationCommit {
  OperationId operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  // The provider, session, plan and root authority generations the platform
  // work was done under.
  RestorationCallerGenerations generations;
  std::uint64_t observed_usn = 0;  // the relocated item's USN after the platform work
};

// In a transaction of its own. Anything that moved since the restoration was
// prepared (task, checkpoint phase or context, source facts, recipe, lease,
// or any row a guarded update expects) is "stale_lease"; a task that is no
// namespace restoration is "invalid_transition"; a payload or context that
// does not decode is "invalid_stored_data"; numbers beyond a signed 64-bit
// value are "invalid_operation". Every refusal writes nothing.
std::expected<void, StoreError> commit_namespace_relocation(StateStore& store, const RootKey& root_key,
                                                           const NamespaceRelocationCommit& commit);

}  // namespace velmora::core
