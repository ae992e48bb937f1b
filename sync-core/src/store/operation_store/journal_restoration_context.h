#pragma once

// The journal side of a namespace restoration while its attempt holds the
// lease: the rule that ties a restoration's kind to its case-only rename
// recipe, the order in which that recipe moves, and the lease tests that
// fence every write made under the running lease.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/namespace_restoration_digests.h"
#include "model/remote_apply/stored_records.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/item_runtime/prepared_context.h"

namespace velmora::core {

// An exact-link restore never renames, so it carries no recipe; a same-link
// relocation always does. A two-step recipe must pass through the staging
// name of the facts the restoration was planned from, and a one-step recipe
// never reaches the temporary stage.
bool restore_name_matches(NamespaceRestorationKind kind, const std::optional<StoredCaseOnlyRenameRecipe>& recipe,
                          const Digest32& source_facts_digest);

// The recipe after the rename step just taken (`final_step` when it was the
// rename to the final name); none when that step does not follow from the
// recipe's stage.
std::optional<StoredCaseOnlyRenameRecipe> advance_case_only_recipe(const StoredCaseOnlyRenameRecipe& recipe,
                                                                   bool final_step);

// How many attempts with this number are running under `lease_generation`
// (at most one): the fence of a write made under the lease. The clean form
// also wants no failure category on the attempt. Failed reads are "sqlite" at
// "read"; numbers beyond a signed 64-bit value are "invalid_operation".
std::expected<std::int64_t, StoreError> count_running_attempts_with_lease(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id,
                                                                         std::uint64_t attempt_number,
                                                                         std::uint64_t lease_generation);
std::expected<std::int64_t, StoreError> count_clean_running_attempts_with_lease(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id,
                                                                               std::uint64_t attempt_number,
                                                                               std::uint64_t lease_generation);

// The local rename or delete the restoration undoes is still exactly as it
// was planned from: its echo still pending, its journal entry, the object,
// the remote item, its runtime state, scope, link, the root's authority and
// the item's name reservation all unchanged. A restoration to a
// user-selected snapshot also needs that snapshot's observation to carry the
// USN it was planned at. A number beyond a signed 64-bit value is
// "invalid_operation"; failed reads "sqlite" at "read".
std::expected<bool, StoreError> restoration_facts_still_hold(StateStore& store, const RootKey& root_key,
                                                             const NamespaceRestorationV1& restoration);

// The context was prepared under the caller's four generations for this
// restoration's facts and authority, with a recipe its kind allows.
bool restoration_context_binds(const StoredNamespaceRestorationContext& context,
                               const NamespaceRestorationV1& restoration, const RestorationCallerGenerations& held);

// The stored text of a context; one above 65536 bytes is never written
// ("invalid_stored_data").
std::expected<std::string, StoreError> encode_namespace_restoration_context(
    const StoredNamespaceRestorationContext& context);

// Replaces the running checkpoint's context, only while it is still
// `old_context` under the running lease phase; anything else is
// "stale_lease" and writes nothing.
std::expected<void, StoreError> replace_restoration_context(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            std::uint64_t attempt_number,
                                                            const std::string& old_context,
                                                            const std::string& new_context);

// The observed USN of the renamed file the user selected to undo to, when
// the rename handed off to `mutation_operation_id` is still planned and the
// object, its journal entry and its link all agree on that observation (a
// rename seen through the platform's callback needs its accepted and
// completed proposal). None otherwise.
std::expected<std::optional<std::uint64_t>, StoreError> lookup_selected_undo_observation(
    StateStore& store, const RootKey& root_key, const OperationId& mutation_operation_id);

struct CaseOnlyRenameStep {
  OperationId operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  RestorationCallerGenerations generations;
  bool final_step = false;  // the step just taken was the rename to the final name
};

// Records in the running checkpoint's context that a case-only rename step
// was taken, in one transaction: the restoration's facts must still hold,
// the context must be the one prepared under the caller's generations, the
// step must follow from the recipe's stage and the attempt must still run
// under its lease. The context is replaced only if it is still the one read,
// so of two racing advances the second is "stale_lease" and writes nothing.
std::expected<void, StoreError> advance_case_only_rename_stage(StateStore& store, const RootKey& root_key,
                                                              const CaseOnlyRenameStep& step);

// The object's current placement text; none when the root has no such object.
std::expected<std::optional<std::string>, StoreError> read_local_object_placement(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const LocalObjectId& local_object_id);

}  // namespace velmora::core
