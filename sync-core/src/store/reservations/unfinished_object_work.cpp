#include "store/reservations/unfinished_object_work.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view object_work_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal AS journal WHERE journal.root_key=?1"
    " AND journal.local_object_id=?2 AND journal.status IN ('pending','coalesced','planned','blocked'))"
    " OR EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=?1"
    " AND proposal.local_object_id=?2 AND proposal.completion_state='pending')"
    " OR EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
    " AND echo.local_object_id=?2 AND (echo.echo_state<>'echoed' OR echo.scan_state<>'observed'))"
    " OR EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS acked"
    " ON acked.root_key=ack.root_key AND acked.operation_id=ack.operation_id"
    " WHERE ack.root_key=?1 AND acked.local_object_id=?2 AND ack.ack_state<>'acknowledged')"
    " OR EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=?1"
    " AND snapshot.local_object_id=?2)"
    " OR EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=?1"
    " AND (lane.old_local_object_id=?2 OR lane.new_local_object_id=?2))"
    " OR EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=?1"
    " AND absence.local_object_id=?2)"
    " OR EXISTS(SELECT 1 FROM resident_ranges AS resident WHERE resident.root_key=?1 AND resident.item_id=?3)"
    " OR EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=?1"
    " AND bind.item_id=?3 AND bind.state IN ('pending','blocked'))"
    " OR EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt"
    " ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)"
    " WHERE task.root_key=?1 AND task.executor_family<>'metadata'"
    " AND attempt.state NOT IN ('succeeded','cancelled')"
    " AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS affected WHERE affected.value=?3))";

// ?1 root, ?2 scope, ?3 item. The walk starts at the item's parent; a depth
// of 128 is reported as work in flight rather than looked past.
constexpr std::string_view ancestor_work_sql =
    "WITH RECURSIVE ancestor(item_id,depth) AS ("
    "SELECT parent_item_id,1 FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3"
    " AND parent_item_id IS NOT NULL"
    " UNION ALL SELECT tree.parent_item_id,ancestor.depth+1 FROM ancestor JOIN sync_tree_items AS tree"
    " ON tree.root_key=?1 AND tree.scope_id=?2 AND tree.item_id=ancestor.item_id"
    " WHERE tree.parent_item_id IS NOT NULL AND ancestor.depth<128)"
    " SELECT EXISTS(SELECT 1 FROM ancestor WHERE depth>=128)"
    " OR EXISTS(SELECT 1 FROM ancestor JOIN local_objects AS object ON object.root_key=?1"
    " AND object.linked_item_id=ancestor.item_id AND object.lifecycle='present'"
    " WHERE EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=?1"
    " AND proposal.local_object_id=object.local_object_id AND proposal.completion_state='pending')"
    " OR EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
    " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed')"
    " OR EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS acked"
    " ON acked.root_key=ack.root_key AND acked.operation_id=ack.operation_id WHERE ack.root_key=?1"
    " AND acked.local_object_id=object.local_object_id AND ack.ack_state<>'acknowledged'))";

}  // namespace

std::expected<bool, StoreError> object_has_unfinished_work(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           std::string_view item_id) {
  return ask_store_predicate(store, object_work_sql,
                             {root_key.view(), sql::blob(local_object_id.view()), item_id});
}

std::expected<bool, StoreError> ancestors_have_unfinished_work(StateStore& store, const RootKey& root_key,
                                                               std::string_view scope_id, std::string_view item_id) {
  return ask_store_predicate(store, ancestor_work_sql, {root_key.view(), scope_id, item_id});
}

}  // namespace velmora::core
