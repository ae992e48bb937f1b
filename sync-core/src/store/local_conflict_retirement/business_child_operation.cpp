#include "store/local_conflict_retirement/business_child_operation.h"

namespace velmora::core {
namespace {

constexpr std::string_view business_child_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_business_children WHERE root_key=?1 AND child_operation_id=?2)";

constexpr std::string_view retirement_child_task_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_business_children AS child "
    "JOIN local_conflict_sources AS source ON source.root_key=child.root_key "
    "AND source.conflict_id=child.conflict_id AND source.generation=child.generation "
    "JOIN local_conflict_original_retirements AS retirement ON retirement.root_key=child.root_key "
    "AND retirement.conflict_id=child.conflict_id AND retirement.generation=child.generation "
    "AND retirement.turn=child.retirement_turn "
    "JOIN operation_tasks AS task ON task.root_key=child.root_key AND task.operation_id=child.business_operation_id "
    "JOIN operation_attempts AS running ON running.root_key=task.root_key AND running.operation_id=task.operation_id "
    "AND running.attempt_number=1 "
    "JOIN operation_attempts AS first ON first.root_key=task.root_key AND first.operation_id=task.operation_id "
    "AND first.attempt_number=0 "
    "WHERE child.root_key=?1 AND child.business_operation_id=?2 AND child.phase IN ('planned','bound') "
    "AND source.phase='original_completed' AND retirement.phase='completed' AND retirement.effect_authorized=1 "
    "AND retirement.native_uncertain=0 AND retirement.target_absence_observation IS NOT NULL "
    "AND retirement.completion_kind IN ('native_disposition_and_extinction','reconciled_extinction') "
    "AND task.intent='resolve_local_conflict' AND task.executor_family='metadata' "
    "AND (SELECT COUNT(*) FROM operation_attempts AS every WHERE every.root_key=task.root_key "
    "AND every.operation_id=task.operation_id)=2 "
    "AND running.state='running' AND running.lease_generation=child.business_lease_generation "
    "AND running.started_unix_ms IS NOT NULL AND running.failure_category IS NULL "
    "AND first.state='runnable' AND first.lease_generation IS NULL AND first.started_unix_ms IS NULL "
    "AND first.finished_unix_ms IS NULL AND first.not_before_unix_ms IS NULL AND first.retry_count=0 "
    "AND first.checkpoint_revision=0 AND first.failure_category IS NULL)";

}  // namespace

std::expected<bool, StoreError> has_retirement_business_child_task(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id) {
  auto found = store.connection().query_i64(retirement_child_task_sql, {root_key, operation_id});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

std::expected<bool, StoreError> is_business_child_operation(StateStore& store, std::string_view root_key,
                                                            std::string_view operation_id) {
  auto found = store.connection().query_i64(business_child_sql, {root_key, operation_id});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
