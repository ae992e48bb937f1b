#include "store/local_objects/folder_create_pending.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view folder_create_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN local_observation_journal AS event ON event.root_key=object.root_key"
    "  AND event.local_object_id=object.local_object_id AND event.event_id=?3"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='folder'"
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id IS NULL"
    " AND event.status IN ('pending', 'coalesced') AND event.planned_operation_id IS NULL"
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS origin"
    "  LEFT JOIN operation_tasks AS plan ON plan.root_key=origin.root_key"
    "   AND plan.operation_id=origin.planned_operation_id"
    "  WHERE origin.root_key=object.root_key AND origin.local_object_id=object.local_object_id"
    "  AND origin.kind IN ('created', 'renamed', 'moved')"
    "  AND ((origin.status IN ('pending', 'coalesced') AND origin.planned_operation_id IS NULL)"
    "   OR (origin.status IN ('planned', 'settled') AND plan.intent='reconcile_local_observation'"
    "    AND CASE WHEN json_valid(plan.payload)"
    "     THEN json_extract(plan.payload, '$.payload.LocalMutationPlanV1.draft_intent') IS 'create_folder'"
    "     ELSE 0 END)))"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key"
    "  AND echo.local_object_id=object.local_object_id)"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS folder_task"
    "  JOIN json_each(CASE WHEN json_valid(folder_task.source_event_ids) THEN folder_task.source_event_ids"
    "   ELSE '[]' END) AS source"
    "  JOIN local_observation_journal AS named ON named.root_key=folder_task.root_key AND named.event_id=source.value"
    "  WHERE folder_task.root_key=object.root_key AND folder_task.intent='create_remote_folder'"
    "  AND named.local_object_id=object.local_object_id))";

}  // namespace

std::expected<bool, StoreError> local_folder_create_pending(StateStore& store, const RootKey& root_key,
                                                            const LocalObjectId& object, std::string_view event_id) {
  auto pending = store.connection().query_i64(folder_create_pending_sql, {root_key.view(), object.bytes(), event_id});
  if (!pending) return std::unexpected(store_db_failure(StoreOperation::load, pending.error()));
  return *pending != 0;
}

}  // namespace velmora::core
