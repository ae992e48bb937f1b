// Store entry points that lend the reconciler's store to one operation of
// another store family, fixing an argument or checking the root first.

#include <utility>

#include "store/observed_delete_store/directory_delete_member_facts.h"
#include "store/operation_store/activity_store/download_activity_candidates.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_task_listing.h"
#include "reconciler/reconciler.h"
#include "store/local_objects/local_observation_batch.h"
#include "store/local_objects/replaced_file_successor.h"
#include "store/observations/proposal_completion_record.h"
#include "store/observations/scan_delete_completions.h"
#include "store/remote_tree/accepted_subtree_walk.h"

namespace velmora::core {

std::expected<bool, StoreError> Reconciler::walk_accepted_subtree(const RootKey& root_key) {
  return walk_accepted_subtree_rows(store_, root_key);
}

std::expected<std::vector<ReplacedFileSuccessor>, StoreError> Reconciler::resolve_direct_successor(
    const RootKey& root_key, const ReplacedFileSuccessorQuery& query) {
  return resolve_replaced_file_successor(store_, root_key, query, SuccessorDepth::direct);
}

std::expected<std::vector<ReplacedFileSuccessor>, StoreError> Reconciler::resolve_any_successor(
    const RootKey& root_key, const ReplacedFileSuccessorQuery& query) {
  return resolve_replaced_file_successor(store_, root_key, query, SuccessorDepth::any_within_16);
}

std::expected<ScanDeleteCompletions, StoreError> Reconciler::commit_scan_delete_completions(
    const RootKey& root_key, const ScanDeleteFacts& scan) {
  return core::commit_scan_delete_completions(store_, root_key, scan);
}

std::expected<ProposalCompletionOutcome, StoreError> Reconciler::record_proposal_completion(
    const RootKey& root_key, const ProposalReference& reference, const ProposalCompletionRecord& record) {
  return core::record_proposal_completion(store_, root_key, reference, record);
}

std::expected<ProposalCompletionOutcome, StoreError> Reconciler::record_rename_move_completion(
    const RootKey& root_key, const ProposalReference& reference, ProposalCompletionRecord record) {
  if (reference.kind == ProposalKind::remove) return ProposalCompletionOutcome::not_applicable;
  return core::record_proposal_completion(store_, root_key, reference, record);
}

std::expected<std::optional<DirectoryDeleteMemberFacts>, StoreError> Reconciler::read_directory_delete_member_facts(
    const RootKey& root_key, std::string_view proposal_id, std::string_view member_facts_json) {
  return core::read_directory_delete_member_facts(store_, root_key, proposal_id, member_facts_json);
}

std::expected<LocalObservationBatchSummary, StoreError> Reconciler::commit_local_observation_batch(
    const RootKey& root_key, std::span<const LocalObservation> batch) {
  return core::commit_local_observation_batch(store_, root_key, batch);
}

std::expected<std::vector<std::string>, StoreError> Reconciler::select_download_activity_candidates(
    std::string_view root_key, std::size_t slots) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return core::select_download_activity_candidates(store_, root->root_key, slots);
}

std::expected<JournalTask, StoreError> Reconciler::load_dispatch_context(std::string_view root_key,
                                                                         const OperationId& operation_id) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return load_dispatch_context_unless_business_child(store_, root->root_key, operation_id);
}

std::expected<std::vector<JournalTask>, StoreError> Reconciler::list_root_operation_tasks(std::string_view root_key) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return core::list_root_operation_tasks(store_, root->root_key);
}

}  // namespace velmora::core
