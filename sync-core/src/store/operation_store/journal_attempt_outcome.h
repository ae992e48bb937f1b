#pragma once

// Records how an operation's leased attempt ended, through the journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/operation_store/journal_mutation_failure.h"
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

// What an executor reports of its attempt, and the state it leads to:
// "succeeded", "waiting_retry", "blocked", "terminal_failed", "cancelled".
enum class OutcomeKind : std::uint8_t {
  succeeded = 0,
  retry_later = 1,
  blocked = 2,
  failed = 3,
  cancelled = 4,
};

// One executor report, committed under the lease it names.
struct AttemptOutcome {
  std::string operation_id;
  // The lease the reporting attempt held; none for a report that holds none
  // (the reconciliation of a mutation parked for its echo).
  std::optional<std::int64_t> lease_generation;
  // Only a timed retry (retry_later, sub-code 3) of a running remote folder
  // creation, rename, move or delete, always 5 s after `now_unix_ms`.
  std::optional<std::int64_t> not_before_unix_ms;
  // A transfer other than an upload (uploads record their segments as they go).
  std::optional<TransferProgressReport> transfer_progress;
  std::optional<MutationReceiptReport> receipt;
  std::int64_t now_unix_ms = 0;  // the finish time of a finished state
  OutcomeKind kind = OutcomeKind::succeeded;
  std::uint8_t sub_code = 0;  // selects the failure category (failure_category_for_outcome)
  // Only records transfer progress; the attempt keeps running.
  bool progress_only = false;
};

// The category a report stores: retry_later 0 "interrupted", 1 "offline",
// 2 and 3 "retryable"; blocked 0 "reconcile_mutation", 1 "dependency",
// 2 "local_collision", 3 "quota", 4 "permission", 5 "persistently_open";
// failed 0 "execution_failed", 1 "download_traffic_blocked"; cancelled
// 0 "callback_lost", 1 "capability_disabled", 2 "remote_metadata_invalidated",
// 3 "remote_session_reset", 4 "local_mutation_superseded",
// 5 "directory_delete_cancelled". None for succeeded and for a sub-code
// outside the table.
std::optional<std::string_view> failure_category_for_outcome(OutcomeKind kind, std::uint8_t sub_code) noexcept;

// Commits the report inside the caller's transaction. Only the latest
// attempt, still running under the reported lease (or parked "blocked" for
// its echo, for a reconciliation), is changed: to the kind's state with its
// category, finish time, retry time and retry count (raised by "offline" and
// by a timed retry); a success releases the pending operations whose
// prerequisites all succeeded. Transfer progress is recorded as one checkpoint
// row (raising the attempt's checkpoint revision), with the final success or
// on its own while the attempt keeps running. A receipt moves from none to
// "acknowledged" (the running attempt then waits "blocked" for its echo) to
// "reconciled". Any other report is a replay: it changes nothing, must match
// the stored checkpoint and receipt it carries, and answers `unchanged`.
//
// Refused, for the caller to roll back: a "resolve_local_conflict" operation,
// progress of an upload or of a non-transfer operation, an acknowledgement
// of a folder creation, rename, move or delete, a broken timed retry, both
// progress and a receipt, a mutation succeeding without its receipt,
// progress only without a running attempt, a receipt of a non-mutation
// ("invalid_transition"); progress for a missing task ("invalid_stored_data");
// progress that does not fit the transfer plan, the 513th checkpoint, bad
// numbers or sub-codes ("invalid_operation"); a differing checkpoint
// ("checkpoint_mismatch") or receipt ("receipt_mismatch").
std::expected<OutcomeCommitResult, StoreError> commit_attempt_outcome(StateStore& store, const RootKey& root_key,
                                                                      const AttemptOutcome& outcome);

// The same, refusing a local-conflict business child ("invalid_transition";
// an error of that question is "invalid_stored_data").
std::expected<OutcomeCommitResult, StoreError> commit_outcome_unless_business_child(StateStore& store,
                                                                                    const RootKey& root_key,
                                                                                    const AttemptOutcome& outcome);

// The business binding of a local conflict retirement's child operation.
struct BusinessChildOutcomeBinding {
  std::string root_key;
  std::string operation_id;
  std::int64_t lease_generation = 0;
};

// A business child's report: the binding must name this root, operation and
// the report's lease ("invalid_transition").
std::expected<OutcomeCommitResult, StoreError> commit_business_child_outcome(
    StateStore& store, const RootKey& root_key, const AttemptOutcome& outcome,
    const BusinessChildOutcomeBinding& binding);

// The executor family of the operation's rebuilt task; a missing task or one
// that does not rebuild is "invalid_stored_data". Inside the caller's
// transaction.
std::expected<ExecutorFamily, StoreError> operation_executor_family(StateStore& store, const RootKey& root_key,
                                                                    const OperationId& operation_id);

// A remote folder creation, rename, move or delete of the mutation family;
// no for a missing task. Inside the caller's transaction.
std::expected<bool, StoreError> is_remote_mutation_operation(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);

enum class AttemptOutcomeAnswer : std::uint8_t {
  recorded,
  // The attempt no longer runs under the lease: the report is a replay. Any
  // transfer progress it carries matched the stored checkpoint.
  not_recorded,
};

// The store operations' form of a report, by state and category: it moves
// the operation's latest attempt, still "running" under the record's lease,
// to the record's state: "succeeded" (no category), "waiting_retry"
// ("interrupted", "offline", or "retryable" with its time), "blocked",
// "terminal_failed" (without a category: "execution_failed") or "cancelled"
// with the category, as commit_outcome_unless_business_child does. An
// acknowledgement must come as "blocked" with "reconcile_mutation", and a
// state and category the journal does not pair is "invalid_operation".
// Writes only inside the caller's transaction; the caller rolls back on a
// failure.
std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const AttemptOutcomeRecord& record);

// The same for a business child, which must be one ("invalid_transition")
// and must be bound to this root, operation and lease.
std::expected<AttemptOutcomeAnswer, StoreError> record_business_child_attempt_outcome(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, const AttemptOutcomeRecord& record,
    const BusinessChildOutcomeBinding& binding);

// Makes runnable every pending attempt of the root whose prerequisites'
// latest attempts have all succeeded, except those of local conflict
// resolutions and of preserve operations a local conflict source still holds.
std::expected<void, StoreError> release_settled_pending_attempts(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
