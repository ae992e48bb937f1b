#pragma once

// Records how an operation's leased attempt ended, through the journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "operation/identifier.h"
#include "operation/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The last progress of a transfer other than an upload, reported with its
// final outcome: one checkpoint row of `checkpoint_kind` ("range" for a
// requested hydration range, "logical" for a whole-content transfer).
struct TransferProgressReport {
  std::string checkpoint_kind;
  std::int64_t segment_ordinal = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;  // present exactly with range_start
  std::int64_t logical_bytes = 0;
};

enum class MutationReceiptKind : std::uint8_t {
  acknowledged,  // the service accepted the mutation; its echo is still awaited
  reconciled,    // the echo arrived at `authoritative_echo_revision`
};
// The receipt's stored state words, "acknowledged" and "reconciled"; none for
// any other text.
std::string_view word(MutationReceiptKind kind) noexcept;
std::optional<MutationReceiptKind> mutation_receipt_kind_from_word(std::string_view text) noexcept;

// The remote service's answer to a mutation, as the executor reports it.
struct MutationReceiptReport {
  MutationReceiptKind kind = MutationReceiptKind::acknowledged;
  std::string client_mutation_id;  // lower-case hex
  std::string request_fingerprint;
  std::int64_t authoritative_echo_revision = 0;  // reconciled only
};

struct AttemptOutcomeRecord {
  std::uint64_t lease_generation = 0;  // the lease that must still hold the attempt
  std::int64_t finished_unix_ms = 0;   // written for the finished states only
  AttemptState state = AttemptState::blocked;
  // Required for every state but "succeeded", which takes none; each state
  // accepts only its own categories.
  // A "terminal_failed" report without one failed in execution.
  std::optional<AttemptFailureCategory> failure_category;
  // Exactly with "waiting_retry" and "retryable": a running remote folder
  // creation, rename, move or delete retried 5 s after the report's time.
  std::optional<std::int64_t> not_before_unix_ms;
  // Only with "succeeded" and only for transfer operations that are not
  // uploads (uploads record their segments as they go).
  std::optional<TransferProgressReport> transfer_progress;
  // Only for mutation operations. An acknowledgement comes with "blocked" and
  // "reconcile_mutation"; a reconciliation with the attempt's real outcome.
  std::optional<MutationReceiptReport> receipt;
};

enum class AttemptOutcomeAnswer : std::uint8_t {
  recorded,
  // The attempt no longer runs under the lease: the report is a replay. Any
  // transfer progress it carries matched the stored checkpoint.
  not_recorded,
};

// Moves the operation's latest attempt, still "running" under the record's
// lease, to the record's state: "succeeded" (no category; the reported
// checkpoint or receipt is recorded and pending operations whose prerequisites
// have all succeeded become runnable), "waiting_retry" ("interrupted", "offline" (which
// counts a retry) or "retryable" (a remote mutation's timed retry, which
// stores its time and counts too)), "blocked", "terminal_failed" (without a
// category: "execution_failed") or
// "cancelled" with the category. The finish time is written for the finished
// states only. A receipt moves from none to "acknowledged" (the attempt waits
// "blocked" for its echo) to "reconciled"; a reconciliation under the lease of
// an attempt blocked that way may only complete it as "succeeded".
//
// Refused as journal failures: a local-conflict business child or a
// "resolve_local_conflict" operation ("invalid_transition": their outcomes go
// through their own paths); a mutation operation reported "succeeded" (it
// succeeds only through its receipt); transfer progress for an upload or a
// non-transfer operation ("invalid_transition"), that does not fit the task's
// transfer plan or would be the 513th checkpoint ("invalid_operation"), or
// that disagrees with a stored row ("checkpoint_mismatch"); an
// acknowledgement for a folder creation, rename, move or delete (their echo
// path records it) or a receipt for a non-mutation operation
// ("invalid_transition"), a receipt that disagrees with the stored one
// ("receipt_mismatch"); a state and
// category the journal does not pair, or bad numbers ("invalid_operation").
// Writes only inside the caller's transaction; the caller rolls back on a
// failure.
std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const AttemptOutcomeRecord& record);

// Makes runnable every pending attempt of the root whose prerequisites'
// latest attempts have all succeeded, except those of local conflict
// resolutions and of preserve operations a local conflict source still holds.
std::expected<void, StoreError> release_settled_pending_attempts(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
