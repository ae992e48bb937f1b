#include "store/reservations/collision_placement_checks.h"

#include <cstdint>

#include "store/db/sql.h"
#include "store/roots/final_plan_child_placement.h"

namespace velmora::core {

namespace collision_placement_sql {
const std::string_view blocked_initial_scan_match =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree"
    " JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " JOIN local_objects AS object ON object.root_key=tree.root_key AND object.linked_item_id=tree.item_id"
    " AND object.linked_scope_id=tree.scope_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id AND entry.event_id=object.last_event_id"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.kind='file' AND tree.tombstone=0 AND tree.revision<?5"
    " AND tree.size=?3 AND tree.content_hash=?4 AND length(tree.content_hash)>0"
    " AND state.applied_revision=0 AND state.local_mutation_state='clean' AND state.local_change_sequence IS NULL"
    " AND state.base_revision IS NULL AND state.base_content_version IS NULL"
    " AND state.base_content_fingerprint IS NULL AND state.conflict_state='none'"
    " AND ((state.pending_remote_action='none' AND state.pending_revision IS NULL AND tree.revision=0)"
    " OR (state.pending_remote_action='metadata' AND tree.revision>0 AND state.pending_revision=tree.revision))"
    " AND state.placeholder_presence='present'"
    " AND object.lifecycle='present' AND object.kind='file' AND object.dirty_state='blocked'"
    " AND object.local_change_sequence>0 AND object.base_remote_revision IS NULL"
    " AND object.base_content_size IS NULL AND object.base_fingerprint IS NULL"
    " AND object.base_content_version IS NULL"
    " AND entry.sequence=object.local_change_sequence AND entry.status='pending'"
    " AND entry.planned_operation_id IS NULL AND entry.suppression_key IS NULL"
    " AND entry.suppression_operation_id IS NULL AND entry.source='initial_scan' AND entry.kind='metadata_modified'"
    " AND entry.observed_platform_key=object.platform_key"
    " AND entry.observed_generation=object.platform_identity_generation"
    " AND entry.observed_creation_evidence=object.creation_evidence AND entry.observed_journal_id=object.journal_id"
    " AND entry.observed_usn=object.observed_usn AND entry.observed_size=object.current_size"
    " AND entry.observed_modified_100ns=object.current_modified_100ns"
    " AND entry.after_placement=object.current_placement AND object.current_size=tree.size"
    " AND link.link_state='present' AND link.identity_generation=object.platform_identity_generation"
    " AND link.platform_local_identity=object.platform_key AND link.last_validated_usn=object.observed_usn)";
}  // namespace collision_placement_sql

namespace {

std::expected<bool, StoreError> ask(StateStore& store, std::string_view statement, sql::Params params) {
  auto answer = store.connection().query_i64(statement, params, sql::Caching::uncached);
  if (!answer) {
    if (answer.error().is_no_rows()) return false;
    return std::unexpected(store_db_failure(StoreOperation::load, answer.error()));
  }
  return *answer != 0;
}

}  // namespace

std::expected<bool, StoreError> root_has_active_collision_scan(StateStore& store, const RootKey& root_key) {
  return ask(store, collision_placement_sql::root_has_active_collision_scan, {root_key.view()});
}

std::expected<bool, StoreError> active_collision_scan_has_key(StateStore& store, const RootKey& root_key,
                                                              std::string_view collision_key) {
  return ask(store, collision_placement_sql::active_collision_scan_has_key, {root_key.view(), collision_key});
}

std::expected<bool, StoreError> item_has_deferred_collision_conflict(StateStore& store, const RootKey& root_key,
                                                                     std::string_view item_id) {
  return ask(store, collision_placement_sql::item_has_deferred_collision_conflict, {root_key.view(), item_id});
}

std::expected<bool, StoreError> item_link_present_in_local_tree(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id) {
  return ask(store, collision_placement_sql::item_link_present_in_local_tree, {root_key.view(), item_id});
}

std::expected<bool, StoreError> item_platform_link_settled(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id) {
  return ask(store, collision_placement_sql::item_platform_link_settled, {root_key.view(), item_id});
}

std::expected<bool, StoreError> parent_folder_is_live(StateStore& store, const RootKey& root_key,
                                                      std::string_view parent_item_id, std::string_view scope_id) {
  return ask(store, final_plan_placement_sql::live_parent_folder, {root_key.view(), parent_item_id, scope_id});
}

std::expected<bool, StoreError> find_blocked_initial_scan_match(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id,
                                                                const RemoteChangeRecord& record) {
  if (!record.item || !record.item->size || !record.item->content_hash || record.item->content_hash->empty()) {
    return false;
  }
  if (*record.item->size > sql::max_integer || record.revision > sql::max_integer) {
    return std::unexpected(invalid_stored_data_at_load("remote record size or revision beyond the signed range"));
  }
  return ask(store, collision_placement_sql::blocked_initial_scan_match,
             {root_key.view(), item_id, static_cast<std::int64_t>(*record.item->size), *record.item->content_hash,
              static_cast<std::int64_t>(record.revision)});
}

}  // namespace velmora::core
