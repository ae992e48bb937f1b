#include "reconciler/mutation_dispatch_commit_job.h"

#include <utility>

#include "reconciler/commit_adapters.h"
#include "reconciler/reconciler.h"

namespace velmora::core {

namespace {

std::unexpected<ReconcilerFailure> refused(ReconcilerFailureKind kind) {
  return std::unexpected(ReconcilerFailure{kind, std::nullopt});
}

std::unexpected<ReconcilerFailure> store_failed(StoreError error) {
  return std::unexpected(ReconcilerFailure{ReconcilerFailureKind::store, std::move(error)});
}

}  // namespace

std::unique_ptr<MutationDispatchCommitJob> MutationDispatchCommitJob::make(Reconciler& reconciler,
                                                                           std::string root_key,
                                                                           const InFlightToken& in_flight_key,
                                                                           std::uint64_t attempt_number,
                                                                           std::uint64_t lease_generation,
                                                                           std::int64_t now_unix_ms) {
  return std::unique_ptr<MutationDispatchCommitJob>(new MutationDispatchCommitJob(
      reconciler, std::move(root_key), in_flight_key, attempt_number, lease_generation, now_unix_ms));
}

MutationDispatchCommitJob::MutationDispatchCommitJob(Reconciler& reconciler, std::string root_key,
                                                     const InFlightToken& in_flight_key,
                                                     std::uint64_t attempt_number, std::uint64_t lease_generation,
                                                     std::int64_t now_unix_ms)
    : reconciler_(&reconciler),
      root_key_(std::move(root_key)),
      in_flight_key_(in_flight_key),
      attempt_number_(attempt_number),
      lease_generation_(lease_generation),
      now_unix_ms_(now_unix_ms) {}

std::expected<ParkedUpload, ReconcilerFailure> MutationDispatchCommitJob::run(
    const MutationDispatchRecord& record) && {
  auto answer = commit(record);
  std::string().swap(root_key_);
  return answer;
}

std::expected<ParkedUpload, ReconcilerFailure> MutationDispatchCommitJob::commit(
    const MutationDispatchRecord& record) const {
  if (!reconciler_->in_flight_attempts().contains(in_flight_key_)) {
    return refused(ReconcilerFailureKind::not_in_flight);
  }
  if (record.root_key != root_key_ || record.context.attempt_number != attempt_number_ ||
      record.context.lease_generation != lease_generation_) {
    return refused(ReconcilerFailureKind::stale_dispatch);
  }
  const auto& root = reconciler_->configured_root();
  if (!root) return refused(ReconcilerFailureKind::root_not_configured);
  auto context = registered_root_context(reconciler_->store(), *root);
  if (!context) return store_failed(std::move(context.error()));
  // The context is released when this returns, on every path.
  auto parked = block_upload_for_reconcile(*context->store, context->root.root_key, record.context, now_unix_ms_);
  if (!parked) return store_failed(std::move(parked.error()));
  return std::move(*parked);
}

}  // namespace velmora::core
