#include "store/local_objects/parent_folder_delete.h"

#include "model/item_state/platform_key_hex.h"
#include "model/operation/echo_placement_text.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 parent item, ?3 parent platform key, ?4 authority generation.
constexpr std::string_view parent_delete_planned_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS parent"
    " JOIN local_observation_journal AS event ON event.root_key=parent.root_key"
    " AND event.local_object_id=parent.local_object_id AND event.sequence=parent.local_change_sequence"
    " JOIN operation_tasks AS plan ON plan.root_key=event.root_key AND plan.operation_id=event.planned_operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=plan.root_key AND attempt.operation_id=plan.operation_id"
    " WHERE parent.root_key=?1 AND parent.platform_key=?3 AND parent.linked_item_id=?2"
    " AND parent.lifecycle='missing' AND parent.dirty_state='delete_pending' AND parent.local_change_sequence>0"
    " AND event.kind='deleted' AND event.status='planned'"
    " AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='folder'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=?2"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?4"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=parent.local_change_sequence"
    " AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS source WHERE source.value=event.event_id)"
    " AND attempt.attempt_number=0 AND attempt.state IN ('pending','runnable') AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0"
    " AND attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=plan.root_key"
    " AND other.operation_id=plan.operation_id AND other.attempt_number<>0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=plan.root_key"
    " AND handoff.source_operation_id=plan.operation_id))";

}  // namespace

std::expected<bool, StoreError> parent_folder_delete_planned(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view parent_item_id,
                                                             std::string_view placement,
                                                             std::int64_t authority_generation) {
  if (authority_generation < 1 || parent_item_id.empty() || parent_item_id.size() > 1024) return false;
  const auto texts = read_echo_placement_texts(placement);
  const auto parent_key = texts ? parse_platform_key_hex(texts->parent_platform_key) : std::nullopt;
  if (!parent_key) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  auto planned = conn.query_i64(parent_delete_planned_sql,
                                {root_key.view(), parent_item_id, sql::blob(parent_key->view()), authority_generation},
                                sql::Caching::uncached);
  if (!planned) return std::unexpected(store_db_failure(StoreOperation::load, planned.error()));
  return *planned != 0;
}

}  // namespace velmora::core
