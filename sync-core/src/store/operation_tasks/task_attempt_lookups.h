#pragma once

// Yes-or-no lookups that classify one operation by its task row and its
// attempts: what the task is, whether its first attempt is untouched, how its
// latest attempt ended, and whether a transfer is in the exact state a caller
// is about to act on. Each writes nothing; a failing read is {load, sqlite}.
//
// "Untouched" attempt 0: pending or runnable, never leased, started or
// finished, no retry, no checkpoint. The latest attempt is the one with the
// highest number.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// ---- what the task is; none when the task does not exist ----

std::expected<std::optional<bool>, StoreError> task_is_resolve_local_conflict(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const OperationId& operation_id);
std::expected<std::optional<bool>, StoreError> task_is_upload_content(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id);
std::expected<std::optional<bool>, StoreError> task_is_observation_or_conflict_resolution(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id);
// A remote folder create, rename, move or delete on the mutation executor.
std::expected<std::optional<bool>, StoreError> task_is_namespace_mutation(StateStore& store, const RootKey& root_key,
                                                                          const OperationId& operation_id);
// The local mutation plan's content follow-up flag (absent counts as unset).
std::expected<std::optional<bool>, StoreError> plan_has_content_followup(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id);

std::expected<bool, StoreError> upload_is_unlinked_file_create(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id);
std::expected<bool, StoreError> upload_has_namespace_content_followup(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id);
// A missing task is a failure here, not a no.
std::expected<bool, StoreError> upload_has_newer_save_predecessor(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);
// A mutation task of `intent`, its own idempotency key, handing off the echo
// of `source_operation_id`.
std::expected<bool, StoreError> echo_handoff_task_exists(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id, OperationIntent intent,
                                                         const OperationId& source_operation_id);

// ---- first attempt and supersession ----

// The untouched attempt 0 and nothing else: no other attempt, no mutation
// receipt, no transfer checkpoint.
std::expected<bool, StoreError> only_untouched_first_attempt(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);
// Attempt 0 cancelled as superseded before it ever ran, and nothing else of
// the operation (attempt, receipt, echo expectation, transfer checkpoint).
std::expected<bool, StoreError> superseded_before_start(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id);
std::expected<bool, StoreError> untouched_folder_delete_plan_exists(StateStore& store, const RootKey& root_key,
                                                                    const OperationId& operation_id,
                                                                    std::string_view stable_item_id,
                                                                    std::int64_t source_authority_generation);
// A file content update plan of the active generation whose attempt 0 is
// untouched or, with `accept_succeeded_at_zero`, "succeeded" at finish time 0.
std::expected<bool, StoreError> untouched_content_update_plan_exists(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id,
                                                                     bool accept_succeeded_at_zero);

// ---- latest attempt and a given attempt ----

std::expected<bool, StoreError> latest_attempt_succeeded(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id);
// A leased retry attempt (number and lease above 0) succeeded without a
// failure category.
std::expected<bool, StoreError> latest_attempt_succeeded_under_lease(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id);
std::expected<bool, StoreError> latest_attempt_needs_namespace_changes(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id);
std::expected<bool, StoreError> latest_attempt_blocked_for_reconcile_mutation(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const OperationId& operation_id);
// None without the attempt; a failure when the answer comes out NULL (a
// blocked attempt without category, or without lease).
std::expected<std::optional<bool>, StoreError> attempt_blocked_for_reconcile_mutation_under_lease(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t attempt_number,
    std::int64_t lease_generation);
// A missing attempt, or one without failure category, is a failure.
std::expected<bool, StoreError> attempt_failed_before_storage(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              std::int64_t attempt_number);
// An attempt of a linked upload retried 1 to 3 times without a checkpoint.
std::expected<bool, StoreError> upload_retry_without_progress(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              std::int64_t attempt_number);
// Blocked for reconcile after its transfer (checkpoint revision 1) under the
// lease, its file update echo unanswered, nothing running and no receipt.
std::expected<bool, StoreError> reconcile_blocked_upload_after_transfer(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id,
                                                                        std::int64_t attempt_number,
                                                                        std::int64_t lease_generation);
// Blocked for reconcile before any transfer, its echo pending, nothing
// running, no checkpoint and no receipt.
std::expected<bool, StoreError> reconcile_blocked_upload_before_transfer(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id,
                                                                         std::int64_t attempt_number);

// ---- transfers ----

// A linked upload without follow-up whose stable snapshot of the object at
// `sequence` has this size and checksum (hex, any case) and fits its upload
// mode: below 32 MiB without a mode policy, up to 500 MiB under
// "above_500_mib".
std::expected<bool, StoreError> upload_fits_stable_snapshot(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            const LocalObjectId& local_object_id,
                                                            std::int64_t sequence, std::int64_t size,
                                                            std::string_view checksum_hex);

struct CallbackHydrationFacts {
  std::int64_t lease_generation = 0;
  std::int64_t expected_revision = 0;
  std::int64_t task_generation = 0;
  std::string_view item_id;
  std::int64_t authority_generation = 0;
  bool check_progress = false;  // also require an unretried retry attempt with consistent progress
};
// A running callback hydration of the one item, under this lease, in the
// root's active generation.
std::expected<bool, StoreError> running_callback_hydration_matches(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id,
                                                                   const CallbackHydrationFacts& facts);
// A single-item refresh whose only attempt so far is attempt 0, held up by
// download traffic and otherwise untouched, with no remote-apply checkpoint.
std::expected<bool, StoreError> traffic_blocked_refresh_untouched(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);
// The item has a resident task the traffic projection still counts.
std::expected<bool, StoreError> resident_item_task_active(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id);
// Some task of the root is a resident task the traffic projection still
// counts as held up by download traffic.
std::expected<bool, StoreError> traffic_blocked_resident_task_exists(StateStore& store, const RootKey& root_key);
// A hydration of a file member of a sealed, echoed folder delete whose facts
// match the task and whose parent's absence is recorded.
std::expected<bool, StoreError> hydration_covered_by_sealed_folder_delete(StateStore& store, const RootKey& root_key,
                                                                          const OperationId& operation_id);
// The upload of a local-only conflict copy that has not started and that
// nothing refers to yet. A missing task is a failure.
std::expected<bool, StoreError> task_is_pristine_local_copy_upload(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id);

}  // namespace velmora::core
