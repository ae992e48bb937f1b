#include "store/reservations/relocation_base_checks.h"

#include "store/reservations/bound_content_sql.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

// A refresh planned from the same events for the same item and revision
// would rewrite the content the base is about to vouch for. Expects the
// relocation's task as "task".
#define VELMORA_NO_DEPENDENT_REFRESH                                                                  \
  "NOT EXISTS(SELECT 1 FROM operation_tasks AS refresh WHERE refresh.root_key=task.root_key"        \
  " AND refresh.intent='refresh_resident_content' AND refresh.plan_id=task.plan_id"                 \
  " AND refresh.source_event_ids=task.source_event_ids"                                             \
  " AND refresh.affected_identities=task.affected_identities"                                       \
  " AND refresh.expected_revision IS task.expected_revision)"

constexpr std::string_view no_dependent_refresh_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id=?2"
    " AND " VELMORA_NO_DEPENDENT_REFRESH ")";

constexpr std::string_view relocation_keeps_content_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN operation_tasks AS task ON task.root_key=object.root_key AND task.operation_id=?5"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=object.root_key AND lease.operation_id=?5"
    " AND lease.attempt_number=?6"
    " WHERE object.root_key=?1 AND object.local_object_id=?2"
    VELMORA_OBJECT_BASE_IS_BOUND_CONTENT
    " AND object.base_content_size=?3 AND object.current_size=?3 AND lease.logical_size=?3"
    " AND task.intent='apply_remote_placement' AND task.expected_revision=?4"
    " AND " VELMORA_NO_DEPENDENT_REFRESH ")";

#undef VELMORA_NO_DEPENDENT_REFRESH

}  // namespace

std::expected<bool, StoreError> no_dependent_refresh_task(StateStore& store, std::string_view root_key,
                                                          std::string_view operation_id) {
  return ask_store_predicate(store, no_dependent_refresh_sql, {root_key, operation_id});
}

std::expected<bool, StoreError> relocation_keeps_bound_content(StateStore& store, std::string_view root_key,
                                                               const LocalObjectId& object_id, std::int64_t size,
                                                               std::int64_t revision, std::string_view operation_id,
                                                               std::int64_t attempt_number) {
  return ask_store_predicate(store, relocation_keeps_content_sql,
                             {root_key, sql::blob(object_id.view()), size, revision, operation_id, attempt_number});
}

}  // namespace velmora::core
