#pragma once

// The reconciler's commits of operation outcomes into the operation journal.
// Each adapter hands its record to one journal routine together with the
// root that routine writes for, and returns the routine's answer unchanged;
// the journal routine runs its own transaction. The root context is taken
// by value, so its key is released when the adapter returns, whatever the
// answer was.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "store/operation_store/journal_attempt_outcome.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_mutation_failure.h"
#include "model/scheduler/interval_schedule.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The root a commit is made for, as `ensure_root_registered` proved it, and
// the store the commit goes to.
struct RootStoreContext {
  RegisteredRoot root;
  StateStore* store = nullptr;
};

// The context of a root `sync_roots` holds; the journal's refusal otherwise.
std::expected<RootStoreContext, StoreError> registered_root_context(StateStore& store, const RootKey& root_key);

// An upload attempt's failure as the reconciler classified it. With a
// binding, the journal only takes attempt 1 before anything was stored.
struct UploadFailureCommit {
  UploadAttemptContext context;
  RetryHint hint;
  std::uint64_t seed = 0;
  std::int64_t now_unix_ms = 0;
  std::optional<UploadAttemptBinding> binding;
  std::int64_t authority_generation = 0;
};

// An upload parked for its echo, finished with what the service answered.
struct MutationCompletionCommit {
  std::optional<UploadMutationOutcome> outcome;
  std::optional<UploadResponseFacts> response;
  bool await_server_scan = false;
  std::uint64_t finish_unix_ms = 0;
};

// A namespace mutation that failed offline or retryably.
struct MutationRetryCommit {
  NamespaceMutationRequest request;
  RetryHint hint;
  std::uint64_t seed = 0;
  std::int64_t now_unix_ms = 0;
};

// The source was retired after its transport failed before storage.
std::expected<OutcomeCommitResult, StoreError> commit_retired_source_failure(RootStoreContext context,
                                                                             const UploadFailureCommit& commit);
// The source changed under the upload before storage.
std::expected<OutcomeCommitResult, StoreError> commit_invalidated_source_failure(RootStoreContext context,
                                                                                 const UploadFailureCommit& commit);
// The upload waits for the reconciliation of its mutation.
std::expected<OutcomeCommitResult, StoreError> commit_reconcile_mutation_failure(RootStoreContext context,
                                                                                 const UploadFailureCommit& commit);
std::expected<void, StoreError> commit_mutation_completion(RootStoreContext context,
                                                           const MutationCompletionCommit& commit);
std::expected<bool, StoreError> test_active_file_update_echo(RootStoreContext context,
                                                             const OperationId& operation_id);
std::expected<OutcomeCommitResult, StoreError> commit_namespace_mutation_response(
    RootStoreContext context, const NamespaceMutationRequest& response);
std::expected<OutcomeCommitResult, StoreError> commit_mutation_retry(RootStoreContext context,
                                                                     const MutationRetryCommit& commit);
std::expected<OutcomeCommitResult, StoreError> commit_in_flight_attempt_outcome(RootStoreContext context,
                                                                                const AttemptOutcome& outcome);

}  // namespace velmora::core
