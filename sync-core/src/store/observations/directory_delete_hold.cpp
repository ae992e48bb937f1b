#include "store/observations/directory_delete_hold.h"

namespace velmora::core {
namespace {

constexpr std::string_view held_by_seal_sql =
    "WITH RECURSIVE walk(item_id, depth) AS ("
    "SELECT affected.value, 0 FROM operation_tasks AS task, json_each(task.affected_identities) AS affected "
    "WHERE task.root_key=?1 AND task.operation_id=?2 AND json_valid(task.affected_identities) "
    "UNION ALL SELECT item.parent_item_id, walk.depth + 1 FROM walk JOIN sync_tree_items AS item "
    "ON item.root_key=?1 AND item.item_id=walk.item_id WHERE item.parent_item_id IS NOT NULL AND walk.depth<128), "
    "planners(operation_id) AS (SELECT ?2 UNION SELECT source_operation_id FROM mutation_echo_handoffs "
    "WHERE root_key=?1 AND mutation_operation_id=?2) "
    "SELECT EXISTS(SELECT 1 FROM directory_delete_members AS member JOIN directory_delete_seals AS seal "
    "ON seal.root_key=member.root_key AND seal.proposal_id=member.proposal_id "
    "WHERE member.root_key=?1 AND seal.phase<>'cancelled' AND (member.item_id IN (SELECT item_id FROM walk) "
    "OR member.local_object_id IN (SELECT entry.local_object_id FROM local_observation_journal AS entry "
    "WHERE entry.root_key=?1 AND entry.planned_operation_id IN (SELECT operation_id FROM planners))))";

}  // namespace

std::expected<bool, StoreError> operation_held_by_directory_delete_seal(StateStore& store, std::string_view root_key,
                                                                        std::string_view operation_id) {
  auto held = store.connection().query_i64(held_by_seal_sql, {root_key, operation_id});
  if (!held) return std::unexpected(store_error_at(StoreOperation::load, held.error()));
  return *held != 0;
}

}  // namespace velmora::core
