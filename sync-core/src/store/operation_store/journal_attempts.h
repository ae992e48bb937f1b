#pragma once

// The attempt state machine of the operation journal: the latest attempt of
// an operation, the state changes it may make, the claim that starts a new
// "running" attempt under a fresh lease generation, and the read of a leased
// operation. Every later write for a running attempt names its lease, so a
// runner whose lease moved on can no longer commit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct LatestAttempt {
  std::int64_t attempt_number = 0;
  AttemptState state = AttemptState::pending;
  std::optional<std::int64_t> lease_generation;

  friend bool operator==(const LatestAttempt&, const LatestAttempt&) = default;
};

// The states an attempt may be moved to; only the task writer creates a
// "pending" attempt.
enum class AttemptTransitionTarget : std::uint8_t {
  runnable = 1,
  running = 2,
  waiting_retry = 3,
  blocked = 4,
  succeeded = 5,
  terminal_failed = 6,
  cancelled = 7,
};

// The claimed operation handed to its executor.
struct LeasedOperation {
  OperationDefinition definition;
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
};

// What binds a local conflict retirement's business child to its root and
// operation; its claim carries it in place of the usual checks.
struct BusinessChildBinding {
  std::string root_key;
  std::string operation_id;
};

// All of these run inside the caller's transaction. An operation without
// attempts is "invalid_operation"; an unknown state word or a negative
// number read back is "invalid_stored_data".
std::expected<LatestAttempt, StoreError> read_latest_attempt(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);

// The in-place change of the latest attempt. From "pending" or
// "waiting_retry": to "runnable" (release checks), "blocked" or "cancelled";
// from "runnable": to "running", "blocked" or "cancelled"; from "running":
// to "waiting_retry", "blocked", "succeeded", "terminal_failed" or
// "cancelled"; from "blocked": to "runnable" (release checks, retry count
// reset), "terminal_failed" or "cancelled". Anything else, and any change of
// a finished attempt, is "invalid_transition". With an expected lease the
// latest attempt must hold exactly it ("stale_lease"). A finish time is
// written only with a final state.
std::expected<void, StoreError> transition_latest_attempt(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id,
                                                          AttemptTransitionTarget target,
                                                          std::optional<std::int64_t> expected_lease,
                                                          std::optional<std::int64_t> finished_unix_ms);

// The lease the next running attempt must carry: a resumed interrupted or
// retried attempt keeps its predecessor's, anything else gets one above
// every lease the operation ever held (the first is 1).
std::expected<std::int64_t, StoreError> next_attempt_lease_generation(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id);

// Appends the "running" attempt under `expected_lease`, after the holds and
// source checks; a lease other than the one due is "stale_lease" and writes
// nothing.
std::expected<void, StoreError> start_running_attempt(StateStore& store, const RootKey& root_key,
                                                      const OperationId& operation_id, std::int64_t expected_lease,
                                                      std::int64_t started_unix_ms,
                                                      const std::optional<BusinessChildBinding>& binding);

// The operation as its running attempt under `lease_generation` holds it;
// "stale_lease" when that attempt no longer does.
std::expected<LeasedOperation, StoreError> load_leased_operation(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 std::int64_t lease_generation);

// Claims the operation for execution now: none when it is not claimable
// (held, a local plan, waiting, finished, blocked or not yet due); a
// "running" latest attempt is "invalid_transition". A due "pending" or
// "waiting_retry" attempt is first made runnable in place.
std::expected<std::optional<LeasedOperation>, StoreError> claim_operation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms,
    const std::optional<BusinessChildBinding>& binding);

std::expected<bool, StoreError> dependencies_settled(StateStore& store, const RootKey& root_key,
                                                     const OperationId& operation_id);
std::expected<bool, StoreError> has_unechoed_acknowledged_receipt(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);
std::expected<bool, StoreError> is_local_plan_intent(StateStore& store, const RootKey& root_key,
                                                     const OperationId& operation_id);

// ---- claim entry points ----

// In a transaction of their own, committed on every answer (none included)
// and rolled back on an error. A business child of a local conflict
// retirement is never claimed here.
std::expected<std::optional<LeasedOperation>, StoreError> claim_operation_in_transaction(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms);
// Only a user upload: "upload_content", "transfer", "p3_user_mutation".
std::expected<std::optional<LeasedOperation>, StoreError> claim_user_upload(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const OperationId& operation_id,
                                                                            std::int64_t now_unix_ms);
// A rename or move the reconciler handed off from a local mutation plan
// whose echo expectation is still untouched under the active authority;
// none for anything else.
std::expected<std::optional<LeasedOperation>, StoreError> claim_namespace_rename_or_move(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms);
// The same for a folder creation too, and with `admit_deletes` a delete.
std::expected<std::optional<LeasedOperation>, StoreError> claim_handoff_mutation(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 const OperationId& operation_id,
                                                                                 std::int64_t now_unix_ms,
                                                                                 bool admit_deletes);
// Inside the caller's transaction.
std::expected<std::optional<LeasedOperation>, StoreError> claim_operation_unless_business_child(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms);
// Inside the caller's transaction, under the child's own binding.
std::expected<std::optional<LeasedOperation>, StoreError> claim_business_child_operation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms);
// Read in a transaction of its own that is always rolled back.
std::expected<LeasedOperation, StoreError> read_leased_operation(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 std::int64_t lease_generation);

}  // namespace velmora::core
