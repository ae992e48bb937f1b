#include "store/reservations/source_plan_attempt.h"

namespace velmora::core {

namespace {

constexpr std::string_view awaits_first_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal AS journal JOIN operation_tasks AS plan "
    "ON plan.root_key=journal.root_key AND plan.operation_id=journal.planned_operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=plan.root_key "
    "JOIN operation_attempts AS first ON first.root_key=plan.root_key AND first.operation_id=plan.operation_id "
    "AND first.attempt_number=0 "
    "WHERE journal.root_key=?1 AND journal.event_id=?2 AND journal.local_object_id=?3 AND journal.sequence=?4 "
    "AND journal.status='planned' AND plan.intent='reconcile_local_observation' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=authority.active_authority_generation "
    "AND first.state IN ('pending','runnable') AND first.lease_generation IS NULL "
    "AND first.started_unix_ms IS NULL AND first.finished_unix_ms IS NULL AND first.retry_count=0 "
    "AND first.checkpoint_revision=0 AND first.failure_category IS NULL)";

}  // namespace

std::expected<bool, StoreError> source_plan_awaits_first_attempt(StateStore& store, const RootKey& root_key,
                                                                 std::string_view event_id,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::int64_t sequence) {
  auto found = store.connection().query_i64(awaits_first_attempt_sql,
                                            {root_key.view(), event_id, local_object_id.bytes(), sequence},
                                            sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
