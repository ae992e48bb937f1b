#pragma once

// What a namespace restoration applies on the platform under its running
// lease, and the resumption of a restoration whose attempt was blocked (or
// interrupted) while its checkpoint still held the lease.

#include <cstdint>
#include <expected>
#include <optional>

#include "operation/identifier.h"
#include "operation/local_mutation_plan.h"
#include "operation/namespace_restoration_digests.h"
#include "operation_store/namespace_restoration_proof.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/item_runtime/prepared_context.h"

namespace velmora::core {

// The step the context's recipe is at: nothing for an exact-link restore, a
// context without recipe, a two-step recipe whose staging name is not the
// restoration's, a one-step recipe at the temporary stage, or a recipe whose
// final rename is behind it. Otherwise the rename to the staging name (first
// step of two) or to the name before the change, with the renamed object,
// the placeholder identity it must carry and its parent: the scope root by
// the scope's path, or the parent's present link by its identity. The
// object must still be the present, dirty one linked to the live item at
// the planned revision ("stale_lease" otherwise); a name that cannot be a
// component, or link facts the store never writes, are
// "invalid_stored_data". Inside the caller's transaction.
std::expected<RestorationApplyTarget, StoreError> prepare_restoration_apply_target(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id,
    const NamespaceRestorationV1& restoration, const StoredNamespaceRestorationContext& context,
    std::uint64_t attempt_number, std::uint64_t lease_generation, const RestorationCallerGenerations& generations);

struct ResumedNamespaceRestoration {
  NamespaceRestorationV1 restoration;
  PreparedNamespaceRestoration prepared;
};

// In a transaction of its own: the first restoration (by operation id, or
// only `operation_id`) whose checkpoint still holds the running lease and
// whose attempt is running or blocked. Its context must have been prepared
// under the caller's generations and its facts must still hold
// ("stale_lease" otherwise); a blocked attempt runs again under the same
// lease. A restoration whose final rename is behind it moves its recipe to
// "receipt_pending". None when no restoration is to resume.
std::expected<std::optional<ResumedNamespaceRestoration>, StoreError> resume_namespace_restoration(
    StateStore& store, const RootKey& root_key, const RestorationCallerGenerations& generations,
    const std::optional<OperationId>& operation_id);

}  // namespace velmora::core
