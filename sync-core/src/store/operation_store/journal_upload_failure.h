#pragma once

// A failed upload attempt, reported under its running lease: it waits for a
// retry or is blocked until a release or a reconciliation ends the block.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "store/operation_store/journal_mutation_failure.h"
#include "model/scheduler/interval_schedule.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct UploadFailure {
  enum class Code : std::uint8_t {
    offline = 0,
    retryable = 1,                             // at the hint's time
    source_invalidated_before_storage = 2,     // backs off, blocks after three retries
    preparation_transport_before_storage = 3,  // at the hint's time, blocks after three retries
    quota = 4,
    permission = 5,
    persistently_open = 6,
    reconcile_mutation = 7,
  };
  Code code = Code::offline;
  RetryHint hint;  // read for codes 1 and 3
};

// A before-storage failure is retried while the retry count read before it
// is at most this; the next one blocks.
inline constexpr std::uint32_t before_storage_retry_limit = 2;

// Whether the context is the operation's running attempt under its lease,
// with the stored description and a source that is still the snapshotted
// file. A lost lease is "stale_lease". Inside the caller's transaction.
std::expected<bool, StoreError> upload_outcome_matches_running_attempt(StateStore& store, const RootKey& root_key,
                                                                       const UploadAttemptContext& context);

// Yes when the binding names the leased attempt of an update upload that
// fits one request and `digest` is its binding digest; otherwise a refusal.
// Inside the caller's transaction.
std::expected<bool, StoreError> verify_upload_attempt_binding(StateStore& store, const RootKey& root_key,
                                                              const UploadAttemptBinding& binding,
                                                              const UploadAttemptContext& context,
                                                              const Digest32& digest);

// Records the failure on the running attempt in a transaction of its own.
// With a binding, only attempt 1 before any checkpoint under the root's
// active authority qualifies.
std::expected<OutcomeCommitResult, StoreError> record_attempt_failure(
    StateStore& store, const RootKey& root_key, const UploadAttemptContext& context, const UploadFailure& failure,
    std::uint64_t seed, std::int64_t now_unix_ms, const std::optional<UploadAttemptBinding>& binding,
    std::int64_t authority_generation);

// An upload parked for reconciliation: the context of the blocked attempt
// and its binding digest.
struct ParkedUpload {
  UploadAttemptContext context;
  Digest32 binding_digest{};
};

// Blocks the running upload attempt for reconciliation in a transaction of
// its own, then reads the block back; a read-back that does not find it is
// "invalid_stored_data" and leaves the committed block in place.
std::expected<ParkedUpload, StoreError> block_upload_for_reconcile(StateStore& store, const RootKey& root_key,
                                                                  const UploadAttemptContext& context,
                                                                  std::int64_t now_unix_ms);

}  // namespace velmora::core
