#include "store/operation_tasks/dispatch_lookups.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view local_object_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND reservation_owner_kind='local_object' AND reservation_owner_id=lower(hex(?5)) "
    "AND reservation_local_object_id=?5 AND selected_name=?6)";
constexpr std::string_view item_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND reservation_owner_kind='item' AND reservation_owner_id=?5 AND selected_name=?6)";
constexpr std::string_view orphan_owner_folder_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN sync_scopes AS scope "
    "ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.scope_id=?2 AND tree.item_id=?3 AND tree.kind='folder' AND tree.revision=0 "
    "AND tree.tombstone=0 AND scope.role='owner' "
    "AND NOT EXISTS(SELECT 1 FROM item_runtime_states AS runtime WHERE runtime.root_key=tree.root_key "
    "AND runtime.item_id=tree.item_id) "
    "AND (tree.parent_item_id IS NULL OR NOT EXISTS(SELECT 1 FROM sync_tree_items AS up "
    "WHERE up.root_key=tree.root_key AND up.item_id=tree.parent_item_id AND up.tombstone=0)))";
constexpr std::string_view sealed_absent_folder_delete_sql =
    "SELECT EXISTS(SELECT 1 FROM directory_delete_seals AS seal "
    "JOIN preoperation_proposals AS proposal ON proposal.root_key=seal.root_key "
    "AND proposal.proposal_id=seal.proposal_id "
    "JOIN root_authority_state AS authority ON authority.root_key=seal.root_key "
    "JOIN local_observation_journal AS journal ON journal.root_key=seal.root_key "
    "AND journal.event_id=proposal.event_id "
    "JOIN operation_tasks AS source ON source.root_key=seal.root_key AND source.operation_id=?2 "
    "WHERE seal.root_key=?1 AND seal.phase='absent' AND seal.authority_generation=?5 "
    "AND authority.active_authority_generation=?5 AND proposal.proposal_kind='delete' "
    "AND proposal.decision_state='accepted' AND proposal.completion_state='completed' "
    "AND proposal.operation_id=?2 AND proposal.local_object_id=?3 AND proposal.sequence=?4 "
    "AND journal.kind='deleted' AND journal.planned_operation_id=?2 AND journal.local_object_id=?3 "
    "AND journal.sequence=?4 "
    "AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=journal.event_id))";

}  // namespace

std::expected<bool, StoreError> local_object_reservation_exists(StateStore& store, const RootKey& root_key,
                                                                const NameSlot& slot,
                                                                const LocalObjectId& local_object_id) {
  return ask_store_predicate(store, local_object_reservation_sql,
                             {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key,
                              local_object_id.bytes(), slot.selected_name});
}

std::expected<bool, StoreError> item_reservation_exists(StateStore& store, const RootKey& root_key,
                                                        const NameSlot& slot, std::string_view item_id) {
  return ask_store_predicate(
      store, item_reservation_sql,
      {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key, item_id, slot.selected_name});
}

std::expected<bool, StoreError> orphan_owner_folder_unmaterialised(StateStore& store, const RootKey& root_key,
                                                                   std::string_view scope_id,
                                                                   std::string_view item_id) {
  return ask_store_predicate(store, orphan_owner_folder_sql, {root_key.view(), scope_id, item_id});
}

std::expected<bool, StoreError> sealed_absent_folder_delete_exists(StateStore& store, const RootKey& root_key,
                                                                   std::string_view source_operation_id,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence,
                                                                   std::int64_t authority_generation) {
  return ask_store_predicate(store, sealed_absent_folder_delete_sql,
                             {root_key.view(), source_operation_id, local_object_id.bytes(), sequence,
                              authority_generation});
}

}  // namespace velmora::core
