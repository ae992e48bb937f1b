#pragma once

// A failed namespace mutation handed off from a local plan: it waits for a
// retry or is blocked until something else releases it. Each report names
// the running attempt and its lease; a report for an attempt that no longer
// runs under that lease changes nothing.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "model/scheduler/interval_schedule.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class OutcomeEffect : std::uint8_t {
  checkpoint_recorded = 1,
  retry_scheduled = 2,
  attempt_blocked = 3,
  attempt_succeeded = 4,
  attempt_failed = 5,
  attempt_cancelled = 6,
};

// The kind of a recorded checkpoint, as a commit reports it: "logical" 0,
// "range" 1, any other word 2.
enum class CheckpointKindCode : std::uint8_t { logical = 0, range = 1, other = 2 };

// What a commit of an executor's report did: nothing (the report was already
// overtaken), or the attempt it moved and how; a recorded checkpoint also
// says its kind.
struct OutcomeCommitResult {
  bool committed = false;
  std::int64_t attempt_number = 0;
  OutcomeEffect effect = OutcomeEffect::retry_scheduled;
  std::optional<CheckpointKindCode> checkpoint_kind;

  OutcomeCommitResult() = default;
  OutcomeCommitResult(bool committed_, std::int64_t attempt_number_, OutcomeEffect effect_,
                      std::optional<CheckpointKindCode> checkpoint_kind_ = std::nullopt) noexcept
      : committed(committed_), attempt_number(attempt_number_), effect(effect_), checkpoint_kind(checkpoint_kind_) {}

  static OutcomeCommitResult unchanged() noexcept { return {}; }
  friend bool operator==(const OutcomeCommitResult&, const OutcomeCommitResult&) = default;
};

enum class MutationBlockReason : std::uint8_t {
  namespace_changes_required = 0,
  namespace_restoration_required = 1,
  reconcile_rename = 2,
  reconcile_move = 3,
  reconcile_delete = 4,
};

// Whether the echo already settled the mutation the request names: its
// hand-off, echo expectation, journal entry and succeeded attempt all agree
// under the root's active authority, and any receipt is the reconciled one of
// this request. Inside the caller's transaction.
std::expected<bool, StoreError> mutation_handoff_settled(StateStore& store, const RootKey& root_key,
                                                         const NamespaceMutationRequest& request);

// The running attempt waits for a retry: "offline" without a time when the
// hint gives none, else "retryable" at the hint's time; the retry count
// rises by one. `unchanged` when the echo settled the mutation meanwhile.
// In a transaction of its own.
std::expected<OutcomeCommitResult, StoreError> schedule_mutation_retry(StateStore& store, const RootKey& root_key,
                                                                       const NamespaceMutationRequest& request,
                                                                       RetryHint hint, std::uint64_t seed,
                                                                       std::int64_t now_unix_ms);

// The running attempt is blocked for the reason; its retry time and count
// stay. `unchanged` when the echo settled the mutation meanwhile. In a
// transaction of its own.
std::expected<OutcomeCommitResult, StoreError> block_mutation_attempt(StateStore& store, const RootKey& root_key,
                                                                      const NamespaceMutationRequest& request,
                                                                      MutationBlockReason reason,
                                                                      std::int64_t now_unix_ms);

// A mutation whose echo came back in conflict at `authoritative_echo_revision`
// is handed to reconciliation: a running latest attempt is blocked for
// "reconcile_mutation" whatever lease it holds; a blocked one counts when it
// was already so handed over for that conflict (acknowledged receipt,
// conflicted echo, blocked journal entry). The attempt number, or none when
// neither applies. Inside the caller's transaction.
std::expected<std::optional<std::int64_t>, StoreError> mark_reconcile_mutation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id,
    std::int64_t authoritative_echo_revision);

// Whether that attempt is blocked for reconciliation under that lease.
std::expected<bool, StoreError> attempt_blocked_for_reconcile(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              std::int64_t attempt_number,
                                                              std::uint64_t lease_generation);

}  // namespace velmora::core
