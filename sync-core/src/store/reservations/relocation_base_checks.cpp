#include "store/reservations/relocation_base_checks.h"

#include "store/reservations/bound_content_sql.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

// A refresh planned from the same events for the same item and revision
// would rewrite the content the base is about to vouch for. Expects the
// relocation's task as "task".
constexpr sql::ConstText no_dependent_refresh =
    "NOT EXISTS(SELECT 1 FROM operation_tasks AS refresh WHERE refresh.root_key=task.root_key"
    " AND refresh.intent='refresh_resident_content' AND refresh.plan_id=task.plan_id"
    " AND refresh.source_event_ids=task.source_event_ids"
    " AND refresh.affected_identities=task.affected_identities"
    " AND refresh.expected_revision IS task.expected_revision)";

constexpr auto no_dependent_refresh_text =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id=?2 AND " +
    no_dependent_refresh + ")";
constexpr std::string_view no_dependent_refresh_sql = no_dependent_refresh_text;

constexpr auto relocation_keeps_content_text =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN operation_tasks AS task ON task.root_key=object.root_key AND task.operation_id=?5"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=object.root_key AND lease.operation_id=?5"
    " AND lease.attempt_number=?6"
    " WHERE object.root_key=?1 AND object.local_object_id=?2" +
    object_base_is_bound_content +
    " AND object.base_content_size=?3 AND object.current_size=?3 AND lease.logical_size=?3"
    " AND task.intent='apply_remote_placement' AND task.expected_revision=?4 AND " +
    no_dependent_refresh + ")";
constexpr std::string_view relocation_keeps_content_sql = relocation_keeps_content_text;

}  // namespace

std::expected<bool, StoreError> no_dependent_refresh_task(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id) {
  return ask_store_predicate(store, no_dependent_refresh_sql, {root_key.view(), operation_id.view()});
}

std::expected<bool, StoreError> relocation_keeps_bound_content(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& object_id, std::int64_t size,
                                                               std::int64_t revision, const OperationId& operation_id,
                                                               std::int64_t attempt_number) {
  return ask_store_predicate(store, relocation_keeps_content_sql,
                             {root_key.view(), sql::blob(object_id.view()), size, revision, operation_id.view(),
                              attempt_number});
}

}  // namespace velmora::core
