#include "store/reservations/folder_delete_plan_waiting.h"

namespace velmora::core {

namespace {

constexpr std::string_view plan_waiting_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS plan JOIN operation_attempts AS attempt"
    " ON attempt.root_key=plan.root_key AND attempt.operation_id=plan.operation_id AND attempt.attempt_number=0"
    " WHERE plan.root_key=?1 AND plan.operation_id=?2"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='folder'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=?3"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?4"
    " AND attempt.state IN ('pending','runnable') AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0"
    " AND attempt.checkpoint_revision=0)";

}  // namespace

std::expected<bool, StoreError> folder_delete_plan_waiting(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view folder_delete_operation_id,
                                                           std::string_view folder_item_id,
                                                           std::int64_t authority_generation) {
  auto waiting = conn.query_i64(plan_waiting_sql,
                                {root_key.view(), folder_delete_operation_id, folder_item_id, authority_generation},
                                sql::Caching::uncached);
  if (!waiting) return std::unexpected(store_db_failure(StoreOperation::load, waiting.error()));
  return *waiting != 0;
}

}  // namespace velmora::core
