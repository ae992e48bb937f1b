#include "store/reservations/remote_apply_replacement_checks.h"

#include "store/reservations/bound_content_sql.h"
#include "model/change/remote_item_state.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

constexpr std::string_view scope_root_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_lease_facts AS lease"
    " JOIN root_authority_state AS authority ON authority.root_key=lease.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=lease.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE lease.root_key=?1 AND lease.operation_id=?2 AND lease.attempt_number=?3"
    " AND lease.parent_relative_path IN ('','/') AND generation.root_directory_identity=?4)";

// A folder that is dirty only through an unplanned metadata change is not
// accepted here: nothing in this module can prove that yet, so it answers no.
constexpr std::string_view parent_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS parent"
    " JOIN sync_tree_items AS child ON child.root_key=parent.root_key AND child.item_id=?2"
    " JOIN platform_item_links AS link ON link.root_key=parent.root_key AND link.item_id=parent.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=parent.root_key AND state.item_id=parent.linked_item_id"
    " WHERE parent.root_key=?1 AND parent.kind='folder' AND parent.lifecycle='present'"
    " AND parent.dirty_state='clean' AND parent.linked_scope_id=child.scope_id"
    " AND (?6=1 OR parent.linked_item_id=child.parent_item_id)"
    " AND parent.platform_key=?3 AND parent.creation_evidence=?4 AND parent.journal_id=?5"
    " AND parent.observed_usn>0 AND link.last_validated_usn>0 AND parent.observed_usn>=link.last_validated_usn"
    " AND parent.platform_identity_generation=link.identity_generation"
    " AND link.link_state='present' AND link.platform_local_identity=parent.platform_key"
    " AND state.platform_identity_generation=link.identity_generation AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none' AND state.remote_lifecycle='active')";

constexpr std::string_view object_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " JOIN namespace_reservations AS reservation ON reservation.root_key=object.root_key"
    " AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=object.linked_item_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.lifecycle='present'"
    " AND object.dirty_state='clean'"
    " AND (SELECT COUNT(*) FROM namespace_reservations AS owned WHERE owned.root_key=?1"
    " AND owned.reservation_owner_kind='item' AND owned.reservation_owner_id=object.linked_item_id)=1"
    " AND reservation.scope_id=tree.scope_id AND reservation.parent_identity=tree.parent_item_id"
    " AND reservation.collision_key=json_extract(object.current_placement,'$.collision_key')"
    " AND reservation.selected_name=json_extract(object.current_placement,'$.component')"
    " AND json_extract(?3,'$.component')=json_extract(object.current_placement,'$.component')"
    " AND json_extract(?3,'$.stable_parent')=json_extract(object.current_placement,'$.stable_parent'))";

constexpr std::string_view item_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='item'"
    " AND reservation_owner_id=?2 AND collision_key=json_extract(?3,'$.collision_key')"
    " AND selected_name=json_extract(?3,'$.component'))";

constexpr std::string_view pending_action_sql =
    "SELECT pending_remote_action FROM item_runtime_states WHERE root_key=?1 AND item_id=?2";

constexpr auto metadata_keeps_content_text =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2" +
    object_base_is_bound_content +
    " AND tree.content_hash=state.content_fingerprint"
    " AND object.base_content_size=?3 AND object.current_size=?3 AND tree.size=?3"
    " AND tree.revision=?4 AND state.pending_remote_action='metadata' AND state.pending_revision=?4"
    " AND state.pending_content_version IS NULL AND state.pending_content_fingerprint IS NULL)";
constexpr std::string_view metadata_keeps_content_sql = metadata_keeps_content_text;

}  // namespace

std::expected<bool, StoreError> lease_targets_scope_root(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id, std::int64_t attempt_number,
                                                         const PlatformKey& parent_key) {
  return ask_store_predicate(store, scope_root_sql,
                             {root_key.view(), operation_id.view(), attempt_number, sql::blob(parent_key.view())});
}

std::expected<bool, StoreError> parent_folder_object_settled(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id, const PlatformKey& parent_key,
                                                             std::int64_t parent_creation_evidence,
                                                             const std::array<std::uint8_t, 8>& journal_id,
                                                             bool any_parent) {
  return ask_store_predicate(
      store, parent_settled_sql,
      {root_key.view(), item_id, sql::blob(parent_key.view()), parent_creation_evidence, sql::blob(journal_id),
       any_parent});
}

std::expected<bool, StoreError> object_reservation_matches_placement(StateStore& store, const RootKey& root_key,
                                                                     const LocalObjectId& object_id,
                                                                     std::string_view new_placement) {
  return ask_store_predicate(store, object_reservation_sql,
                             {root_key.view(), sql::blob(object_id.view()), new_placement});
}

std::expected<bool, StoreError> item_reservation_matches_placement(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id,
                                                                   std::string_view placement) {
  return ask_store_predicate(store, item_reservation_sql, {root_key.view(), item_id, placement});
}

std::expected<bool, StoreError> pending_action_is_metadata(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id) {
  auto& conn = store.connection();
  auto action = conn.query_single_row(pending_action_sql, {root_key.view(), item_id}, [](const sql::Row& r) {
    PendingRemoteAction a = PendingRemoteAction::none;
    sql::RowColumns columns(r);
    columns.word(a, pending_remote_action_from_word);
    return columns.finish(a);
  });
  if (!action) return std::unexpected(store_row_failure(StoreOperation::load, action.error(), "pending remote action"));
  return *action == PendingRemoteAction::metadata;
}

std::expected<bool, StoreError> metadata_pending_keeps_bound_content(StateStore& store, const RootKey& root_key,
                                                                     const LocalObjectId& object_id,
                                                                     std::int64_t size, std::int64_t revision) {
  return ask_store_predicate(store, metadata_keeps_content_sql,
                             {root_key.view(), sql::blob(object_id.view()), size, revision});
}

}  // namespace velmora::core
