// The reconciler's entry points to subtree and bootstrap staging, scan and
// delete commits and proposal completion: each lends the reconciler's store
// to the owning store operation.

#include <string>
#include <utility>

#include "reconciler/reconciler.h"
#include "store/db/store_transaction.h"
#include "store/remote_tree/bootstrap_promotion.h"

namespace velmora::core {

std::expected<void, StoreError> Reconciler::stage_subtree_manifest(const RootKey& root_key,
                                                                   const SubtreeManifestStageRequest& request) {
  manifest_stage_cursor_ = request.cursor;
  return handle_subtree_stage_request(store_, root_key, request.fence, request.request);
}

std::expected<void, StoreError> Reconciler::commit_local_only_effects(const RootKey& root_key,
                                                                      LocalOnlyEffectsCommit commit) {
  return core::commit_local_only_effects(store_, root_key, commit);
}

std::expected<void, StoreError> Reconciler::commit_completed_bootstrap(const RootKey& root_key,
                                                                       const CompletedBootstrap& bootstrap) {
  const std::string plan_id = "generation:" + std::to_string(bootstrap.generation);
  return promote_bootstrap(store_, root_key, plan_id, bootstrap.generation, bootstrap.task_count, bootstrap.cursor,
                           bootstrap.now_unix_ms);
}

std::expected<std::optional<StoredRootState>, StoreError> Reconciler::load_root_state_snapshot(
    const RootKey& root_key) {
  auto state = load_root_state(store_, root_key);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::optional<StoredRootState>(std::move(*state));
}

std::expected<void, StoreError> Reconciler::stage_bootstrap_scope(const RootKey& root_key,
                                                                  const BootstrapScope& scope) {
  return store_bootstrap_scope(store_, root_key, scope);
}

std::expected<void, StoreError> Reconciler::stage_bootstrap_batch(const RootKey& root_key,
                                                                  std::span<const BootstrapTreeItem> items,
                                                                  std::span<const PlanTaskRecord> tasks) {
  return store_bootstrap_batch(store_, root_key, items, tasks);
}

std::expected<LocalScanBatchOutcome, StoreError> Reconciler::commit_local_scan_batch(const RootKey& root_key,
                                                                                    const LocalScanBatch& batch,
                                                                                    bool macos) {
  return core::commit_local_scan_batch(store_, root_key, batch, macos);
}

std::expected<ObservedDeleteCapture, StoreError> Reconciler::record_observed_local_delete(
    const RootKey& root_key, std::int64_t authority_generation, const PlatformDeleteReport& report) {
  return in_transaction(store_, sql::TransactionBehavior::deferred,
                        [&]() -> std::expected<Kept<ObservedDeleteCapture>, StoreError> {
                          auto captured = capture_observed_delete_scope(store_, root_key, authority_generation, report);
                          if (!captured) return std::unexpected(std::move(captured.error()));
                          if (*captured == ObservedDeleteCapture::rejected) return drop(*captured);
                          return keep(*captured);
                        });
}

std::expected<bool, StoreError> Reconciler::probe_directory_delete_seal(const RootKey& root_key,
                                                                        const ProposalReference& proposal,
                                                                        const DirectoryDeleteSeal& seal) {
  return core::probe_directory_delete_seal(store_, root_key, proposal, seal);
}

std::expected<std::optional<std::vector<DirectoryDeleteMemberRow>>, StoreError>
Reconciler::read_sealed_member_facts(const RootKey& root_key, const ProposalReference& proposal,
                                     const std::optional<std::string>& after_member_key) {
  return core::read_sealed_member_facts(store_, root_key, proposal, after_member_key);
}

std::expected<std::vector<ResolvedDirectoryDeleteMember>, StoreError> Reconciler::resolve_directory_delete_members(
    const RootKey& root_key, const ProposalReference& proposal, std::span<const DirectoryDeleteMemberRow> members) {
  return core::resolve_directory_delete_members(store_, root_key, proposal, members);
}

std::expected<ScanDeleteCompletions, StoreError> Reconciler::complete_scan_deletes(const RootKey& root_key,
                                                                                  const ScanDeleteFacts& scan) {
  return core::commit_scan_delete_completions(store_, root_key, scan);
}

std::expected<bool, StoreError> Reconciler::block_replacement_bind(const RootKey& root_key,
                                                                   const BindAttempt& attempt,
                                                                   BindObligationFailureCategory category) {
  return block_replacement_bind_obligation(store_, root_key, attempt, category);
}

std::expected<ObservedProposalCompletion, StoreError> Reconciler::complete_object_preoperation_proposals(
    const RootKey& root_key, std::uint64_t authority_generation, const ProposalReference& proposal,
    const ObservedObjectFacts& observation) {
  return core::complete_object_preoperation_proposals(store_, root_key, authority_generation, proposal, observation);
}

}  // namespace velmora::core
