#include "reconciler/commit_adapters.h"

#include <utility>

#include "store/operation_store/journal_in_flight_outcome.h"
#include "store/operation_store/journal_receipts.h"
#include "store/operation_store/journal_upload_failure.h"

namespace velmora::core {

namespace {

std::expected<OutcomeCommitResult, StoreError> commit_upload_failure(const RootStoreContext& context,
                                                                     const UploadFailureCommit& commit,
                                                                     UploadFailure::Code code) {
  return record_attempt_failure(*context.store, context.root.root_key, commit.context, UploadFailure{code, commit.hint},
                                commit.seed, commit.now_unix_ms, commit.binding, commit.authority_generation);
}

}  // namespace

std::expected<RootStoreContext, StoreError> registered_root_context(StateStore& store, const RootKey& root_key) {
  auto root = ensure_root_registered(store, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return RootStoreContext{std::move(*root), &store};
}

std::expected<OutcomeCommitResult, StoreError> commit_retired_source_failure(RootStoreContext context,
                                                                             const UploadFailureCommit& commit) {
  return commit_upload_failure(context, commit, UploadFailure::Code::preparation_transport_before_storage);
}

std::expected<OutcomeCommitResult, StoreError> commit_invalidated_source_failure(RootStoreContext context,
                                                                                 const UploadFailureCommit& commit) {
  return commit_upload_failure(context, commit, UploadFailure::Code::source_invalidated_before_storage);
}

std::expected<OutcomeCommitResult, StoreError> commit_reconcile_mutation_failure(RootStoreContext context,
                                                                                 const UploadFailureCommit& commit) {
  return commit_upload_failure(context, commit, UploadFailure::Code::reconcile_mutation);
}

std::expected<void, StoreError> commit_mutation_completion(RootStoreContext context,
                                                           const MutationCompletionCommit& commit) {
  return complete_blocked_upload(*context.store, context.root.root_key, commit.outcome, commit.response,
                                 commit.await_server_scan, commit.finish_unix_ms);
}

std::expected<bool, StoreError> test_active_file_update_echo(RootStoreContext context,
                                                             const OperationId& operation_id) {
  return has_active_file_update_echo(*context.store, context.root.root_key, operation_id);
}

std::expected<OutcomeCommitResult, StoreError> commit_namespace_mutation_response(
    RootStoreContext context, const NamespaceMutationRequest& response) {
  return record_namespace_mutation_acknowledgement(*context.store, context.root.root_key, response);
}

std::expected<OutcomeCommitResult, StoreError> commit_mutation_retry(RootStoreContext context,
                                                                     const MutationRetryCommit& commit) {
  return schedule_mutation_retry(*context.store, context.root.root_key, commit.request, commit.hint, commit.seed,
                                 commit.now_unix_ms);
}

std::expected<OutcomeCommitResult, StoreError> commit_in_flight_attempt_outcome(RootStoreContext context,
                                                                                const AttemptOutcome& outcome) {
  return commit_in_flight_outcome(*context.store, context.root.root_key, outcome);
}

}  // namespace velmora::core
