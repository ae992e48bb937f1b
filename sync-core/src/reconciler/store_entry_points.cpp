// The reconciler's store entry points: each lends the reconciler's store to
// one statement or one store operation and adapts its answer.

#include <string>
#include <utility>
#include <variant>

#include "reconciler/reconciler.h"
#include "reconciler/collision_scan_steps.h"
#include "store/local_conflict_retirement/unauthorized_releases.h"
#include "store/local_conflict_store/targeted_witnesses.h"
#include "store/operation_store/activity_store/download_traffic_block.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_namespace_handoffs.h"
#include "store/operation_store/journal_reconciler_commands.h"
#include "store/root_switch_store/unsettled_root_work.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/operation_tasks/newer_save_check.h"
#include "store/remote_tree/bootstrap_staging.h"
#include "store/roots/staged_collision_scan.h"

namespace velmora::core {
namespace {

constexpr std::string_view register_root_sql = "INSERT OR IGNORE INTO sync_roots(root_key) VALUES (?1)";
// Their staged rows go with them through the schema's cascade.
constexpr std::string_view discard_unaccepted_stages_sql =
    "DELETE FROM subtree_stage_headers WHERE root_key=?1 AND accepted=0";
constexpr std::string_view total_changes_sql = "SELECT total_changes()";
constexpr std::string_view collision_plan_pending_sql =
    "SELECT collision_plan_pending_scan_id IS NOT NULL FROM sync_roots WHERE root_key=?1";

}  // namespace

std::expected<void, StoreError> Reconciler::register_root_key(const RootKey& root_key) {
  if (auto done = store_.connection().execute(register_root_sql, {root_key.view()}); !done)
    return std::unexpected(store_db_failure(StoreOperation::write, done.error()));
  return {};
}

std::expected<void, StoreError> Reconciler::discard_unaccepted_subtree_stages(const RootKey& root_key) {
  if (auto done = store_.connection().execute(discard_unaccepted_stages_sql, {root_key.view()}); !done)
    return std::unexpected(store_db_failure(StoreOperation::write, done.error()));
  return {};
}

std::expected<std::optional<CurrentPlanTask>, StoreError> Reconciler::read_current_plan_task(
    const RootKey& root_key, std::uint64_t generation, const std::optional<PlanTaskCursor>& cursor) {
  return core::read_current_plan_task(store_, root_key, generation, cursor);
}

std::expected<bool, StoreError> Reconciler::root_has_unsettled_attempts(const RootKey& root_key) {
  auto unsettled = core::root_has_unsettled_attempts(store_, root_key);
  if (unsettled) return *unsettled;
  if (const StoreError* database = unsettled.error().database()) return std::unexpected(*database);
  return broken_stored_data("root registry: " + unsettled.error().describe());
}

std::expected<std::uint64_t, StoreError> Reconciler::store_change_total(const RootKey&) {
  auto total = store_.connection().query_u64(total_changes_sql);
  if (!total) return std::unexpected(store_db_failure(StoreOperation::load, total.error()));
  return *total;
}

std::expected<void, StoreError> Reconciler::clear_bootstrap_rows(const RootKey& root_key) {
  return clear_bootstrap_rows_for_root(store_, root_key);
}

std::expected<void, StoreError> Reconciler::reset_bootstrap_staging(const RootKey& root_key) {
  return core::reset_bootstrap_staging(store_, root_key);
}

std::expected<void, StoreError> Reconciler::clear_staged_collision_scan(const RootKey& root_key) {
  return core::clear_staged_collision_scan(store_, root_key);
}

std::expected<std::optional<CollisionPlanSummary>, StoreError> Reconciler::finish_collision_plan(
    const RootKey& root_key) {
  if (auto cleared = clear_targeted_conflict_witnesses(store_); !cleared)
    return std::unexpected(std::move(cleared.error()));
  auto pending = sql::optional_row(store_.connection().query_i64(collision_plan_pending_sql, {root_key.view()}));
  if (!pending) return std::unexpected(store_db_failure(StoreOperation::load, pending.error()));
  if (!*pending || **pending == 0) return std::nullopt;
  // The conflict, projection and absence steps still refuse, so a plan
  // stops at its conflict phase, keeping the passes before it.
  auto summary =
      run_collision_plan(store_, root_key, reconciler_root_identity(scan_state_), store_collision_scan_steps());
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::optional<CollisionPlanSummary>(std::move(*summary));
}

std::expected<UploadPreflightResolution, StoreCheckFailure> Reconciler::resolve_upload_echo(
    const RootKey& root_key, const UploadPreflightRequest& request, const UploadPreflightEvidence& evidence) {
  return preflight_upload_echo_request(store_, root_key, request, evidence);
}

std::expected<bool, StoreError> Reconciler::revoke_placeholder_effect_authorization(
    const RootKey& root_key, const PlaceholderAuthorizationToken& token) {
  return core::revoke_placeholder_effect_authorization(store_, root_key, token);
}

std::expected<std::vector<OpenRemoteApplyCheckpoint>, StoreError> Reconciler::list_open_remote_apply_checkpoints(
    const RootKey& root_key, std::size_t limit) {
  auto listed = core::list_open_remote_apply_checkpoints(store_, root_key, limit);
  if (!listed) {
    StoreError failure = StoreError::db(StoreOperation::write, StoreErrorKind::sqlite);
    failure.detail = listed.error().describe();
    return std::unexpected(std::move(failure));
  }
  return std::move(*listed);
}

std::expected<bool, StoreError> Reconciler::check_echo_handoff_for_record(const RootKey& root_key,
                                                                          const RemoteItemRecord& record) {
  auto matched = core::check_echo_handoff_for_record(store_, root_key, record);
  if (!matched) {
    StoreError failure = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
    failure.detail = matched.error().describe();
    return std::unexpected(std::move(failure));
  }
  return *matched;
}

std::expected<ProposalCancellationOutcome, StoreError> Reconciler::cancel_preoperation_proposal(
    const RootKey& root_key, std::uint64_t authority_generation, const std::string& proposal_id,
    const std::array<std::uint8_t, 32>& callback_correlation_hash) {
  return core::cancel_preoperation_proposal(store_, root_key, authority_generation, proposal_id,
                                            callback_correlation_hash);
}

std::expected<std::vector<PendingProposalRow>, StoreError> Reconciler::list_pending_proposals(const RootKey& root_key,
                                                                                              std::size_t limit) {
  return list_pending_proposals_keyset(store_, root_key, 0, limit, PendingProposalKinds::renames_and_moves);
}

std::expected<std::vector<PendingProposalRow>, StoreError> Reconciler::list_pending_preoperation_proposals(
    const RootKey& root_key, std::int64_t after_rowid, std::size_t limit, PendingProposalKinds kinds) {
  return list_pending_proposals_keyset(store_, root_key, after_rowid, limit, kinds);
}

std::expected<std::optional<LeasedOperation>, StoreError> Reconciler::lease_upload_dispatch(
    std::string_view root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return claim_user_upload(store_, root->root_key, operation_id, now_unix_ms);
}

std::expected<std::optional<LeasedOperation>, StoreError> Reconciler::lease_handoff_mutation_dispatch(
    std::string_view root_key, const OperationId& operation_id, std::int64_t now_unix_ms) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return claim_namespace_rename_or_move(store_, root->root_key, operation_id, now_unix_ms);
}

std::expected<UploadClaimOutcome, StoreError> Reconciler::lease_upload_operation(std::string_view root_key,
                                                                                 const OperationId& operation_id,
                                                                                 std::int64_t now_unix_ms) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return claim_pipeline_upload(store_, root->root_key, operation_id, now_unix_ms);
}

std::expected<std::optional<LeasedOperation>, StoreError> Reconciler::start_snapshot_echo_attempt(
    std::string_view root_key, const StableSnapshotFacts& snapshot, std::int64_t now_unix_ms) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  auto found = find_restartable_upload(store_, root->root_key, snapshot);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto operation_id = OperationId::from(**found);
  if (!operation_id) return std::nullopt;
  // The restart checks the upload again in its own transaction.
  auto restarted = claim_resnapshotted_upload(store_, root->root_key, *operation_id, snapshot, now_unix_ms);
  if (!restarted) return std::unexpected(std::move(restarted.error()));
  return std::move(restarted->claimed);
}

std::expected<std::uint8_t, StoreError> Reconciler::root_has_download_traffic_block(std::string_view root_key) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  auto blocked = core::root_has_download_traffic_block(store_, root->root_key);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  return static_cast<std::uint8_t>(*blocked ? 1 : 0);
}

std::expected<bool, StoreError> Reconciler::item_has_download_traffic_block(std::string_view root_key,
                                                                            std::string_view item_id) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return core::item_has_download_traffic_block(store_, root->root_key, item_id);
}

std::expected<std::int64_t, StoreError> Reconciler::cancel_lost_callback_operation(std::string_view root_key,
                                                                                   const OperationId& operation_id,
                                                                                   std::int64_t finished_unix_ms) {
  auto root = resolve_registered_root_key(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  auto done = apply_journal_command(store_, root->root_key,
                                    journal_command::CancelLostCallback{operation_id, finished_unix_ms});
  if (!done) return std::unexpected(std::move(done.error()));
  return std::get<AttemptsChanged>(*done).count;
}

std::expected<RecordedPreoperationProposal, ProposalFailure> Reconciler::record_preoperation_proposal(
    const RootKey& root_key, std::int64_t authority_generation, const PreoperationProposalRequest& request) {
  return core::record_preoperation_proposal(store_, root_key, authority_generation, request, *held_objects_);
}

std::expected<std::optional<RecordedOfficeHandoffProposal>, ProposalFailure>
Reconciler::record_preoperation_proposal_with_request(const RootKey& root_key, std::int64_t authority_generation,
                                                      const PreoperationProposalRequest& request) {
  // The proposal and its hand-off of the running refresh are recorded
  // together or not at all; a refusal passes through as it is.
  auto recorded =
      core::record_office_preoperation_proposal(store_, root_key, authority_generation, request, *held_objects_);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return std::optional<RecordedOfficeHandoffProposal>(
      RecordedOfficeHandoffProposal{request, std::move(recorded->proposal), std::move(recorded->handoff)});
}

std::expected<bool, StoreError> Reconciler::defer_bind_for_file_in_use(const RootKey& root_key,
                                                                       const BindAttempt& attempt) {
  return core::defer_bind_for_file_in_use(store_, root_key, attempt);
}

std::expected<void, StoreError> Reconciler::verify_scan_terminal_facts(const RootKey& root_key,
                                                                       const std::optional<ScanTerminalFacts>& facts,
                                                                       ScanPlatform platform) {
  return core::verify_scan_terminal_facts(store_, root_key, facts, platform);
}

std::expected<std::optional<PlaceholderEffectBatch>, StoreError> Reconciler::authorize_placeholder_effects(
    const RootKey& root_key, std::span<const OperationId> operation_ids, std::uint64_t plan_generation,
    std::uint64_t provider_generation, std::int64_t now_unix_ms, const PlaceholderAuthorizationToken& token) {
  return core::authorize_placeholder_effects(store_, root_key, operation_ids, plan_generation, provider_generation,
                                             now_unix_ms, token, scan_state_);
}

std::expected<bool, StoreError> Reconciler::newer_save_predecessors_pending(const RootKey& root_key,
                                                                            const OperationId& upload_operation_id,
                                                                            std::span<const OperationId> in_flight) {
  return core::newer_save_predecessors_pending(store_, root_key, upload_operation_id, in_flight);
}

std::expected<std::optional<ReplacementBindRequest>, StoreError> Reconciler::prepare_replacement_bind(
    const RootKey& root_key, std::string_view item_id) {
  return core::prepare_replacement_bind(store_, root_key, item_id);
}

std::expected<bool, StoreError> Reconciler::complete_replacement_bind(const RootKey& root_key,
                                                                      const ReplacementBindRequest& request,
                                                                      std::int64_t observed_usn) {
  return core::complete_replacement_bind(store_, root_key, request, observed_usn);
}

std::expected<ProposalReference, StoreError> Reconciler::accept_preoperation_proposal(
    const RootKey& root_key, std::uint64_t authority_generation, const ProposalAcceptanceRequest& request,
    const CallbackFileFacts& facts, const std::array<std::uint8_t, 32>& callback_correlation_hash,
    std::int64_t now_unix_ms) {
  return core::accept_preoperation_proposal(store_, root_key, authority_generation, request, facts,
                                            callback_correlation_hash, now_unix_ms);
}

std::expected<std::optional<LinkedFileFacts>, StoreError> Reconciler::read_platform_link_facts(
    const RootKey& root_key, std::string_view item_id) {
  auto root = ensure_root_registered(store_, root_key);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_platform_link_facts_query(store_, root_key, item_id);
}

std::expected<std::optional<DirectoryDeleteSeal>, StoreError> Reconciler::read_directory_delete_seal(
    const RootKey& root_key, const ProposalReference& reference) {
  return core::read_directory_delete_seal(store_, root_key, reference.proposal_id, reference.rowid);
}

std::expected<std::optional<ItemPlaceholderFacts>, StoreError> Reconciler::read_item_placeholder_facts(
    const RootKey& root_key, std::string_view item_id) {
  return core::read_item_placeholder_facts(store_, root_key, item_id);
}

std::expected<std::int64_t, StoreError> Reconciler::cancel_unauthorized_retirement_releases(const RootKey& root_key) {
  return core::cancel_unauthorized_retirement_releases(store_, root_key);
}

std::expected<bool, StoreError> Reconciler::has_current_directory_delete_seal(const RootKey& root_key) {
  return accepted_directory_delete_seal_exists(store_, root_key);
}

}  // namespace velmora::core
