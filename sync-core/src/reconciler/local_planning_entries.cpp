#include "reconciler/local_planning_entries.h"

#include <utility>

#include "store/attempts/plan_dispatch_entry.h"

namespace velmora::core {

namespace {

constexpr std::string_view root_not_configured_word = "reconcile_root_not_configured";

template <class Failure>
std::unexpected<RootEntryFailure<Failure>> no_root() {
  return std::unexpected(RootEntryFailure<Failure>(RootNotConfigured{}));
}

template <class Failure>
std::unexpected<RootEntryFailure<Failure>> failed(Failure f) {
  return std::unexpected(RootEntryFailure<Failure>(std::move(f)));
}

}  // namespace

std::string_view word(const RootEntryFailure<LocalPlanningFailure>& failure) noexcept {
  if (const auto* f = std::get_if<LocalPlanningFailure>(&failure)) return word(f->kind);
  return root_not_configured_word;
}

std::string_view word(const RootEntryFailure<DispatchFailure>& failure) noexcept {
  if (const auto* f = std::get_if<DispatchFailure>(&failure)) return word(*f);
  return root_not_configured_word;
}

std::expected<DirectoryDeleteClaimOutcome, RootEntryFailure<LocalPlanningFailure>> claim_directory_delete_cancellation(
    Reconciler& reconciler, std::string_view operation_id, const std::optional<StoreChangeFence>& prior_fence,
    const ReconcilerWriterPair& writer) {
  const auto& root = reconciler.configured_root();
  if (!root) return no_root<LocalPlanningFailure>();
  auto claimed = claim_directory_delete_cancellation(reconciler.store(), root->view(), operation_id, prior_fence, writer);
  if (!claimed) return failed(std::move(claimed.error()));
  return std::move(*claimed);
}

std::expected<DispatchedMutation, RootEntryFailure<DispatchFailure>> dispatch_local_mutation_plan(
    Reconciler& reconciler, std::string_view operation_id) {
  const auto& root = reconciler.configured_root();
  if (!root) return no_root<DispatchFailure>();
  auto dispatched = dispatch_local_mutation_plan_in_transaction(reconciler.store(), root->view(), operation_id);
  if (!dispatched) return failed(dispatched.error());
  return std::move(*dispatched);
}

std::expected<bool, RootEntryFailure<LocalPlanningFailure>> record_observed_deletes(
    Reconciler& reconciler, const std::array<std::uint8_t, 32>& scan_identity, const ObservedDeleteBatch& batch) {
  const auto& root = reconciler.configured_root();
  if (!root) return no_root<LocalPlanningFailure>();
  const ObservedDeleteScanContext context{*root, scan_identity};
  auto recorded = record_observed_deletes_in_transaction(reconciler.store(), context, batch);
  if (!recorded) return failed(std::move(recorded.error()));
  return *recorded;
}

std::expected<ObservedDeletePass, RootEntryFailure<LocalPlanningFailure>> begin_observed_delete_pass(
    Reconciler& reconciler, std::int64_t authority_generation) {
  const auto& root = reconciler.configured_root();
  if (!root) return no_root<LocalPlanningFailure>();
  auto pass = begin_observed_delete_pass(reconciler.store(), *root, authority_generation);
  if (!pass) return failed(std::move(pass.error()));
  return std::move(*pass);
}

std::expected<ObservedDeletePassCommit, RootEntryFailure<LocalPlanningFailure>> commit_observed_delete_pass(
    Reconciler& reconciler, ObservedDeletePass pass) {
  const auto& root = reconciler.configured_root();
  if (!root) return no_root<LocalPlanningFailure>();
  if (pass.root_key != *root) return failed(planning_failure(LocalPlanningFailureKind::invalid_input));
  auto committed = commit_observed_delete_pass(reconciler.store(), std::move(pass));
  if (!committed) return failed(std::move(committed.error()));
  return std::move(*committed);
}

std::expected<PreservationOutcomeReport, PreservationOutcomeError> route_preservation_work_outcome(
    Reconciler& reconciler, const PreservationWorkOutcome& outcome) {
  return route_preservation_work_outcome(reconciler.store(), reconciler.instance_token(), outcome);
}

}  // namespace velmora::core
