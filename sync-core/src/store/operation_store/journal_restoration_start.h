#pragma once

// Starting a planned namespace restoration: its facts must still hold (a
// restoration whose facts moved on is blocked instead), then attempt 1 runs
// under a fresh lease and the remote-apply checkpoint holds that lease with
// the context the restoration is bound to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/namespace_restoration_digests.h"
#include "model/operation/stored_forms.h"
#include "store/operation_store/namespace_restoration_proof.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// In a transaction of its own, committed on every answer: none when the
// operation is not a pending restoration without checkpoint, or was planned
// under another authority generation than the caller's, or when its facts
// no longer hold (attempt 0 is then blocked for
// "namespace_restoration_required"). Otherwise attempt 1 runs under the
// next lease, the checkpoint records it in "running_lease", and the answer
// is the prepared restoration with its proof.
std::expected<std::optional<PreparedNamespaceRestoration>, StoreError> start_namespace_restoration_attempt(
    StateStore& store, const RootKey& root_key, const RestorationCallerGenerations& generations,
    const OperationId& operation_id, std::int64_t now_unix_ms);

// Attempt 0 of a pending restoration is blocked for
// "namespace_restoration_required"; any other attempt 0 is
// "invalid_transition". Inside the caller's transaction.
std::expected<void, StoreError> block_pending_restoration(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id);

// What the platform knows of the restored item, checked as a placeholder
// description: a valid name, a file or folder, the authority's root tag, a
// rooted scope path, the item's present link, and the parent's link when the
// parent is not the scope root.
struct RestorationTreeFacts {
  std::string name;
  ItemKind kind = ItemKind::file;
  std::uint64_t size = 0;
  std::int64_t modified_unix_ms = 0;
  RootTag root_tag{};
  std::string scope_path;
  bool parent_is_scope_root = false;
  LinkToken link_token;
  std::uint64_t identity_generation = 0;
  std::uint64_t tree_revision = 0;
};

// Inside the caller's transaction. Facts that do not decode, or no row for
// an item whose restoration facts held, are "invalid_stored_data".
std::expected<RestorationTreeFacts, StoreError> load_restoration_tree_facts(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const NamespaceRestorationV1& restoration);

}  // namespace velmora::core
