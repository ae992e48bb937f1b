#include "store/reservations/parent_folder_settlement.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 the naming placement, ?3 the child placement, ?4 parent item,
// ?5 scope, ?6 child collision key, ?7 active authority generation.
constexpr std::string_view settled_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS parent "
    "JOIN root_authority_state AS authority ON authority.root_key=parent.root_key "
    "JOIN platform_item_links AS link ON link.root_key=parent.root_key AND link.item_id=parent.linked_item_id "
    "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "WHERE parent.root_key=?1 AND lower(hex(parent.platform_key))=json_extract(?2,'$.stable_parent.platform_key') "
    "AND parent.creation_evidence=json_extract(?2,'$.stable_parent.creation_100ns') "
    "AND json_extract(?2,'$.stable_parent.kind')='platform_directory' "
    "AND authority.active_authority_generation=?7 "
    "AND parent.kind='folder' AND parent.lifecycle='present' AND parent.dirty_state='clean' "
    "AND parent.linked_item_id=?4 AND parent.linked_scope_id=?5 AND length(parent.journal_id)=8 "
    "AND link.scope_id=?5 AND link.link_state='present' AND link.platform_local_identity=parent.platform_key "
    "AND link.identity_generation=parent.platform_identity_generation "
    "AND link.last_validated_usn>0 AND link.last_validated_usn=parent.observed_usn "
    "AND state.scope_id=?5 AND state.remote_lifecycle='active' AND state.local_mutation_state='clean' "
    "AND state.conflict_state='none' AND state.placeholder_presence='present' "
    "AND state.pending_remote_action='none' AND state.pending_revision IS NULL "
    "AND state.platform_identity_generation=parent.platform_identity_generation "
    "AND tree.scope_id=?5 AND tree.kind='folder' AND tree.tombstone=0 AND tree.revision=state.applied_revision "
    "AND tree.name=json_extract(parent.current_placement,'$.component') "
    "AND json_extract(parent.current_placement,'$.collision_key')||'/'||?6=json_extract(?3,'$.collision_key') "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=?1 "
    "AND entry.local_object_id=parent.local_object_id AND entry.status NOT IN ('settled','suppressed')) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=?1 "
    "AND proposal.local_object_id=parent.local_object_id AND proposal.completion_state='pending') "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 "
    "AND echo.local_object_id=parent.local_object_id AND echo.echo_state<>'echoed') "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN native_echo_acknowledgements AS ack "
    "ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id WHERE echo.root_key=?1 "
    "AND echo.local_object_id=parent.local_object_id AND ack.ack_state<>'acknowledged') "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=?1 "
    "AND snapshot.local_object_id=parent.local_object_id AND snapshot.snapshot_state='stable') "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=?1 "
    "AND parent.local_object_id IN (lane.old_local_object_id,lane.new_local_object_id)) "
    "AND NOT EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS terminal WHERE terminal.root_key=?1 "
    "AND terminal.local_object_id=parent.local_object_id))";

}  // namespace

std::expected<bool, StoreError> parent_folder_is_settled(StateStore& store, const RootKey& root_key,
                                                         const SettledParentQuestion& question) {
  return ask_store_predicate(store, settled_parent_sql,
                             {root_key.view(), question.named_by, question.child, question.parent_item_id,
                              question.scope_id, question.child_collision, question.authority_generation});
}

}  // namespace velmora::core
