#pragma once

// The attempt state machine of the operation journal: the latest attempt of
// an operation, the state changes it may make, the claim that starts a new
// "running" attempt under a fresh lease generation, and the read of a leased
// operation. Every later write for a running attempt names its lease, so a
// runner whose lease moved on can no longer commit.
//
// The main road. The task writer inserts attempt 0 "pending" ("runnable" for
// a process-local hydration callback). A claim moves the latest attempt to
// "runnable" in place and appends the next one "running"; the runnable row
// stays behind as history. A running attempt ends in place, waits for a
// retry, or parks "blocked" until a release, its echo or a reconciliation.
//
//   task --> pending -------+
//                           +--> runnable ==claim==> running --+--> succeeded
//   waiting_retry ----------+       ^                  |  |    +--> terminal_failed
//        ^                          | release          |  |    +--> cancelled
//        +------- retry ------------|------------------+  |
//                                   +---- blocked <-------+ park
//
// Beside it: work that never ran is settled, parked or cancelled in place;
// a parked attempt completes when its echo arrives (blocked to succeeded) or
// runs again once its restoration is done (blocked to running); a claim of
// remote-apply work resumes its interrupted attempt (waiting_retry to
// running); recovery parks a succeeded namespace mutation whose receipt
// still waits for its echo (succeeded to blocked); and a failed relocation
// is queued once more (terminal_failed to waiting_retry). `attempt_moves`
// lists every move with the function that makes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// One move of the attempt state machine: `from` none is an attempt inserted
// in `to`. `by` is the store function whose statement makes it, `why` the
// rule in a word.
struct AttemptMove {
  std::optional<AttemptState> from;
  AttemptState to;
  std::string_view by;
  std::string_view why;
};

// Every move an attempt makes, and the only place that says which exist: a
// statement that writes `operation_attempts.state` makes one of these rows,
// and the tests check every move they cause against this table.
inline constexpr AttemptMove attempt_moves[] = {
    // inserted in its first state
    {std::nullopt, AttemptState::pending, "insert_operation_task", "planned"},
    {std::nullopt, AttemptState::runnable, "insert_operation_task", "callback"},
    {std::nullopt, AttemptState::running, "start_running_attempt", "claimed"},
    {std::nullopt, AttemptState::running, "claim_resnapshotted_upload", "resnapshot"},
    {std::nullopt, AttemptState::running, "start_namespace_restoration_attempt", "restoring"},
    // the general change of the latest attempt: these rows are its whole table
    {AttemptState::pending, AttemptState::runnable, "transition_latest_attempt", "released"},
    {AttemptState::pending, AttemptState::blocked, "transition_latest_attempt", "held"},
    {AttemptState::pending, AttemptState::cancelled, "transition_latest_attempt", "cancelled"},
    {AttemptState::waiting_retry, AttemptState::runnable, "transition_latest_attempt", "released"},
    {AttemptState::waiting_retry, AttemptState::blocked, "transition_latest_attempt", "held"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "transition_latest_attempt", "cancelled"},
    {AttemptState::runnable, AttemptState::running, "transition_latest_attempt", "started"},
    {AttemptState::runnable, AttemptState::blocked, "transition_latest_attempt", "held"},
    {AttemptState::runnable, AttemptState::cancelled, "transition_latest_attempt", "cancelled"},
    {AttemptState::running, AttemptState::waiting_retry, "transition_latest_attempt", "retry"},
    {AttemptState::running, AttemptState::blocked, "transition_latest_attempt", "held"},
    {AttemptState::running, AttemptState::succeeded, "transition_latest_attempt", "done"},
    {AttemptState::running, AttemptState::terminal_failed, "transition_latest_attempt", "failed"},
    {AttemptState::running, AttemptState::cancelled, "transition_latest_attempt", "cancelled"},
    {AttemptState::blocked, AttemptState::runnable, "transition_latest_attempt", "released"},
    {AttemptState::blocked, AttemptState::terminal_failed, "transition_latest_attempt", "failed"},
    {AttemptState::blocked, AttemptState::cancelled, "transition_latest_attempt", "cancelled"},
    // waiting work released, parked or settled before it ever ran
    {AttemptState::pending, AttemptState::runnable, "release_settled_pending_attempts", "prerequisites"},
    {AttemptState::pending, AttemptState::runnable, "commit_remote_apply_outcome", "prerequisites"},
    {AttemptState::blocked, AttemptState::runnable, "admit_refresh_content_version", "admitted"},
    {AttemptState::pending, AttemptState::blocked, "block_pending_restoration", "restoring"},
    {AttemptState::pending, AttemptState::blocked, "block_refresh_for_download_traffic", "traffic"},
    {AttemptState::runnable, AttemptState::blocked, "block_refresh_for_download_traffic", "traffic"},
    {AttemptState::pending, AttemptState::succeeded, "hand_off_local_mutation_plan", "handed_off"},
    {AttemptState::runnable, AttemptState::succeeded, "hand_off_local_mutation_plan", "handed_off"},
    {AttemptState::pending, AttemptState::succeeded, "commit_bound_linked_content_update", "bound"},
    {AttemptState::runnable, AttemptState::succeeded, "commit_bound_linked_content_update", "bound"},
    {AttemptState::pending, AttemptState::succeeded, "settle_echoed_operation", "plan_marker"},
    {AttemptState::runnable, AttemptState::succeeded, "settle_echoed_operation", "plan_marker"},
    {AttemptState::pending, AttemptState::succeeded, "complete_reconciled_mutation", "reconciled"},
    {AttemptState::runnable, AttemptState::succeeded, "complete_reconciled_mutation", "reconciled"},
    {AttemptState::pending, AttemptState::succeeded, "cancel_directory_delete_page", "page_marker"},
    // a claim of remote-apply work resumes its own interrupted attempt
    {AttemptState::waiting_retry, AttemptState::running, "claim_remote_apply_batch", "resumed"},
    // a running attempt ends, waits or parks
    {AttemptState::running, AttemptState::waiting_retry, "commit_attempt_outcome", "retry"},
    {AttemptState::running, AttemptState::blocked, "commit_attempt_outcome", "parked"},
    {AttemptState::running, AttemptState::succeeded, "commit_attempt_outcome", "done"},
    {AttemptState::running, AttemptState::terminal_failed, "commit_attempt_outcome", "failed"},
    {AttemptState::running, AttemptState::cancelled, "commit_attempt_outcome", "cancelled"},
    {AttemptState::running, AttemptState::waiting_retry, "schedule_mutation_retry", "retry"},
    {AttemptState::running, AttemptState::blocked, "block_mutation_attempt", "held"},
    {AttemptState::running, AttemptState::waiting_retry, "record_attempt_failure", "retry"},
    {AttemptState::running, AttemptState::blocked, "record_attempt_failure", "held"},
    {AttemptState::running, AttemptState::blocked, "block_upload_for_reconcile", "reconcile"},
    {AttemptState::running, AttemptState::blocked, "record_namespace_mutation_acknowledgement", "awaiting_echo"},
    {AttemptState::running, AttemptState::succeeded, "record_deduplicated_upload", "deduplicated"},
    {AttemptState::running, AttemptState::succeeded, "commit_namespace_relocation", "relocated"},
    {AttemptState::running, AttemptState::succeeded, "settle_echoed_operation", "echoed"},
    {AttemptState::running, AttemptState::succeeded, "commit_remote_apply_outcome", "applied"},
    {AttemptState::waiting_retry, AttemptState::succeeded, "commit_remote_apply_outcome", "applied"},
    {AttemptState::running, AttemptState::succeeded, "settle_callback_transfer_attempt", "hydrated"},
    {AttemptState::running, AttemptState::cancelled, "settle_callback_transfer_attempt", "stopped"},
    {AttemptState::running, AttemptState::waiting_retry, "interrupt_remote_apply_attempt", "interrupted"},
    {AttemptState::running, AttemptState::waiting_retry, "retry_interrupted_remote_apply_attempt", "interrupted"},
    {AttemptState::running, AttemptState::terminal_failed, "retry_interrupted_remote_apply_attempt", "exhausted"},
    {AttemptState::running, AttemptState::terminal_failed, "fail_remote_apply_attempt", "failed"},
    {AttemptState::running, AttemptState::waiting_retry, "defer_refresh_for_download_traffic_block", "traffic"},
    {AttemptState::running, AttemptState::waiting_retry, "revoke_placeholder_effect_authorization", "interrupted"},
    {AttemptState::running, AttemptState::waiting_retry, "discard_placeholder_effect_authorization", "interrupted"},
    {AttemptState::running, AttemptState::blocked, "settle_remote_apply_outcome", "mismatch"},
    {AttemptState::waiting_retry, AttemptState::blocked, "settle_remote_apply_outcome", "mismatch"},
    {AttemptState::running, AttemptState::cancelled, "settle_remote_apply_outcome", "superseded"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "settle_remote_apply_outcome", "superseded"},
    {AttemptState::running, AttemptState::cancelled, "accept_preoperation_proposal", "superseded"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "accept_preoperation_proposal", "superseded"},
    {AttemptState::running, AttemptState::cancelled, "resolve_upload_dispatch_request", "superseded"},
    {AttemptState::running, AttemptState::cancelled, "retire_superseded_upload_source", "superseded"},
    {AttemptState::running, AttemptState::cancelled, "retire_or_block_upload_source", "superseded"},
    {AttemptState::running, AttemptState::blocked, "retire_or_block_upload_source", "unlinked"},
    {AttemptState::running, AttemptState::cancelled, "claim_remote_apply_batch", "superseded"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "claim_remote_apply_batch", "superseded"},
    // a parked attempt completes when its echo or reconciliation arrives, or runs again
    {AttemptState::blocked, AttemptState::succeeded, "commit_attempt_outcome", "reconciled"},
    {AttemptState::blocked, AttemptState::succeeded, "complete_blocked_upload", "reconciled"},
    {AttemptState::blocked, AttemptState::succeeded, "settle_echoed_operation", "reconciled"},
    {AttemptState::blocked, AttemptState::succeeded, "complete_reconciled_mutation", "reconciled"},
    {AttemptState::blocked, AttemptState::running, "resume_namespace_restoration", "restored"},
    // bulk cancellations of unfinished work
    {AttemptState::pending, AttemptState::cancelled, "cancel_placeholder_hydration_attempts", "invalidated"},
    {AttemptState::runnable, AttemptState::cancelled, "cancel_placeholder_hydration_attempts", "invalidated"},
    {AttemptState::running, AttemptState::cancelled, "cancel_placeholder_hydration_attempts", "invalidated"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "cancel_placeholder_hydration_attempts", "invalidated"},
    {AttemptState::blocked, AttemptState::cancelled, "cancel_placeholder_hydration_attempts", "invalidated"},
    {AttemptState::pending, AttemptState::cancelled, "cancel_attempts_for_remote_session_reset", "session_reset"},
    {AttemptState::runnable, AttemptState::cancelled, "cancel_attempts_for_remote_session_reset", "session_reset"},
    {AttemptState::running, AttemptState::cancelled, "cancel_attempts_for_remote_session_reset", "session_reset"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "cancel_attempts_for_remote_session_reset", "session_reset"},
    {AttemptState::blocked, AttemptState::cancelled, "cancel_attempts_for_remote_session_reset", "session_reset"},
    {AttemptState::pending, AttemptState::cancelled, "cancel_lost_callback", "callback_lost"},
    {AttemptState::runnable, AttemptState::cancelled, "cancel_lost_callback", "callback_lost"},
    {AttemptState::running, AttemptState::cancelled, "cancel_lost_callback", "callback_lost"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "cancel_lost_callback", "callback_lost"},
    {AttemptState::blocked, AttemptState::cancelled, "cancel_lost_callback", "callback_lost"},
    {AttemptState::pending, AttemptState::cancelled, "disable_capability", "disabled"},
    {AttemptState::runnable, AttemptState::cancelled, "disable_capability", "disabled"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "disable_capability", "disabled"},
    {AttemptState::pending, AttemptState::cancelled, "cancel_directory_delete_page", "directory_deleted"},
    {AttemptState::runnable, AttemptState::cancelled, "cancel_directory_delete_page", "directory_deleted"},
    {AttemptState::pending, AttemptState::cancelled, "cancel_unstarted_remote_apply_attempts", "superseded"},
    {AttemptState::runnable, AttemptState::cancelled, "cancel_unstarted_remote_apply_attempts", "superseded"},
    {AttemptState::blocked, AttemptState::cancelled, "cancel_unstarted_remote_apply_attempts", "superseded"},
    {AttemptState::pending, AttemptState::cancelled, "cancel_superseded_remote_apply_siblings", "superseded"},
    {AttemptState::runnable, AttemptState::cancelled, "cancel_superseded_remote_apply_siblings", "superseded"},
    {AttemptState::blocked, AttemptState::cancelled, "cancel_superseded_remote_apply_siblings", "superseded"},
    // start-up recovery settles what a crash left behind
    {AttemptState::running, AttemptState::waiting_retry, "recover_interrupted_attempts", "interrupted"},
    {AttemptState::running, AttemptState::blocked, "recover_interrupted_attempts", "reconcile"},
    {AttemptState::pending, AttemptState::blocked, "recover_interrupted_attempts", "reconcile"},
    {AttemptState::runnable, AttemptState::blocked, "recover_interrupted_attempts", "reconcile"},
    {AttemptState::waiting_retry, AttemptState::blocked, "recover_interrupted_attempts", "reconcile"},
    {AttemptState::succeeded, AttemptState::blocked, "recover_interrupted_attempts", "unechoed_receipt"},
    {AttemptState::pending, AttemptState::cancelled, "recover_interrupted_attempts", "callback_lost"},
    {AttemptState::runnable, AttemptState::cancelled, "recover_interrupted_attempts", "callback_lost"},
    {AttemptState::running, AttemptState::cancelled, "recover_interrupted_attempts", "callback_lost"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "recover_interrupted_attempts", "callback_lost"},
    {AttemptState::blocked, AttemptState::cancelled, "recover_interrupted_attempts", "callback_lost"},
    {AttemptState::pending, AttemptState::blocked, "retire_superseded_uploads", "reconcile"},
    {AttemptState::runnable, AttemptState::blocked, "retire_superseded_uploads", "reconcile"},
    {AttemptState::waiting_retry, AttemptState::blocked, "retire_superseded_uploads", "reconcile"},
    {AttemptState::pending, AttemptState::cancelled, "retire_superseded_uploads", "superseded"},
    {AttemptState::runnable, AttemptState::cancelled, "retire_superseded_uploads", "superseded"},
    {AttemptState::waiting_retry, AttemptState::cancelled, "retire_superseded_uploads", "superseded"},
    {AttemptState::terminal_failed, AttemptState::waiting_retry, "requeue_failed_relocate_attempts", "requeued"},
};

// Whether any function may move an attempt from `from` (none: inserting it)
// to `to`.
constexpr bool attempt_move_listed(std::optional<AttemptState> from, AttemptState to) noexcept {
  for (const AttemptMove& move : attempt_moves) {
    if (move.from == from && move.to == to) return true;
  }
  return false;
}

// Whether the table lists the move as one `by` makes.
constexpr bool attempt_move_made_by(std::optional<AttemptState> from, AttemptState to, std::string_view by) noexcept {
  for (const AttemptMove& move : attempt_moves) {
    if (move.from == from && move.to == to && move.by == by) return true;
  }
  return false;
}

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

// The in-place change of the latest attempt: exactly the moves
// `attempt_moves` lists for "transition_latest_attempt"; a move to
// "runnable" passes the release checks first, and from "blocked" it resets
// the retry count. Anything else, and any change of a finished attempt, is
// "invalid_transition". With an expected lease the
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
