// The reconciler's store entry points: each lends the reconciler's store to
// one statement or one store operation and adapts its answer.

#include <string>
#include <utility>

#include "reconciler/reconciler.h"
#include "root_switch_store/unsettled_root_work.h"
#include "store/db/sql.h"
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

std::expected<ProposalCancellationOutcome, StoreError> Reconciler::cancel_preoperation_proposal(
    const RootKey& root_key, std::uint64_t authority_generation, const std::string& proposal_id,
    const std::array<std::uint8_t, 32>& callback_correlation_hash) {
  return core::cancel_preoperation_proposal(store_, root_key, authority_generation, proposal_id,
                                            callback_correlation_hash);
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

}  // namespace velmora::core
